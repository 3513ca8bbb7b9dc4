#pragma once
// The vector instruction sets this processor runs, asked once. Kernels built for several of them choose their
// body with these at run time rather than through the loader's resolver (`target_clones`), which runs before a
// sanitizer's runtime is ready and crashed sanitized builds at start.
namespace mlx::core::kernels {

#if defined(__x86_64__)
inline bool hasAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
inline bool hasAvx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}
#endif

}  // namespace mlx::core::kernels
