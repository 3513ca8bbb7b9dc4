#pragma once
// Recycled small blocks for what every graph node allocates: its array header, its inputs' list, its
// computation's closure, its buffer's bookkeeping and, for the small arrays of a decoding step, the buffer
// itself. A step creates and drops a few hundred of each
// per evaluation, far more than the C library's per-thread cache keeps for one size, so most of them went
// through its slow paths (coalescing freed chunks, splitting them again), which cost more than the small
// operations themselves.
//
// Blocks come in classes of 64 bytes up to kSmallBlockBytes. Each thread keeps its own lists, so taking and
// giving back need no lock; a block freed on another thread than the one that made it joins that thread's
// lists. A thread keeps at most kThreadBlockBytes; beyond that, when the buffer cache is cleared on that
// thread, and once its lists are gone at its exit, blocks go back to the C library.
#include <cstddef>
#include <memory>

namespace mlx::core::detail {

inline constexpr size_t kSmallBlockBytes = 16 * 1024;
inline constexpr size_t kThreadBlockBytes = size_t(2) << 20;

// The size a block of `bytes` (at most kSmallBlockBytes) really has: rounded up to its class.
constexpr size_t smallBlockCapacity(size_t bytes) { return bytes <= 64 ? 64 : (bytes + 63) / 64 * 64; }
// A block of at least `bytes` (at most kSmallBlockBytes), aligned as the C library's malloc aligns.
void* takeSmallBlock(size_t bytes);
// Gives back a block from takeSmallBlock, with the `bytes` it was asked for.
void giveSmallBlock(void* p, size_t bytes);
// Returns the calling thread's kept blocks to the C library.
void releaseSmallBlocks();

// An allocator for std::allocate_shared: the object and its reference counts come from the small blocks.
template <typename T>
struct CachedAllocator {
  using value_type = T;
  static_assert(alignof(T) <= alignof(std::max_align_t));
  CachedAllocator() = default;
  template <typename U>
  CachedAllocator(const CachedAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) > kSmallBlockBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(takeSmallBlock(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) > kSmallBlockBytes) return std::allocator<T>().deallocate(p, n);
    giveSmallBlock(p, n * sizeof(T));
  }
  template <typename U>
  bool operator==(const CachedAllocator<U>&) const {
    return true;
  }
};

}  // namespace mlx::core::detail
