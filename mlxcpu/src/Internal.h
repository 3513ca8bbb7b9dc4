#pragma once
// Internal machinery shared by every op family of the CPU array layer. Kernels use only what is here:
//
//  * Storage / ArrayDesc: an array is a view (shape, element strides, element offset, dtype) onto a shared
//    Storage. Views (transpose, slice, broadcast_to, as_strided, reshape of contiguous data) share it.
//
//  * Making an output:   array out = newArray(shape, dtype);  T* o = out.data<T>();
//    The buffer is uninitialised, row-major and contiguous; write every element. Zero-size shapes are fine.
//    newZeroArray(shape, dtype) is the same filled with zeros; large ones are fresh pages nobody touched.
//
//  * Reading an input linearly:   array c = rowContiguous(a);  const T* p = c.data<T>();
//    Returns `a` itself when it is already row-contiguous, otherwise one packed copy.
//
//  * float32 data of a float16/bfloat16 array:   array f = asFloat32(a);   (then rowContiguous(f) if needed)
//    The converted copy is kept on the source's Storage, so a half-precision weight is converted once for
//    its lifetime, not on every call. float32 input is returned as is; other dtypes are converted (uncached).
//
//    packedFloat32(w) also caches the packed copy of a strided view (a transposed weight) on its storage.
//
//  * Dtype dispatch:   dispatchDtype(a.dtype(), [&](auto tag) { using T = typename decltype(tag)::type; ... });
//    T is bool, uint8_t..uint64_t, int8_t..int64_t, float16_t, float, double, bfloat16_t or complex64_t.
//    cast<To>(value) converts between any two of them as astype does.
//
//  * Threads:   parallelFor(n, grain, [&](int64_t begin, int64_t end) { ... });
//    One shared pool (size from the cores this process may use, env VESK_THREADS overrides). Chunks are
//    contiguous; give each output element to exactly one chunk so results never depend on the number of threads.
//
//  * Strided iteration:   forEachRow<K>(shape, {&strides0, ..., &strides(K-1)}, fn)
//    Walks an index space with K operands (element strides each, stride 0 = broadcast), collapsing
//    dimensions that are contiguous for all operands, and calls fn(offsets, n, innerStrides) once per row of
//    n elements: operand k's elements are base_k[offsets[k] + i * innerStrides[k]] for i < n. Rows run in
//    parallel; forEachRowSerial does the same on the calling thread (for use inside an outer parallelFor).
//
//  * Errors: throw std::invalid_argument with the op name and the shapes (shapeString) for bad arguments.
#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlx/array.h"
#include "mlx/dtype.h"
#include "mlx/small_vector.h"
#include "BlockCache.h"
#include "Fusion.h"
#include "ThreadPool.h"

namespace mlx::core::detail {

// ---------------------------------------------------------------- storage and views

// The packed float32 copy of one strided view (shape, strides, offset, dtype) of a storage.
struct PackedView {
  Shape shape;
  Strides strides;
  int64_t offset;
  Dtype dtype;
  array packed;
};

// A block of element memory. Owned blocks are counted in the memory statistics; wrapped blocks
// (array(void*, ..., deleter)) are counted too, since they are live array data.
struct Storage {
  void* ptr = nullptr;
  size_t bytes = 0;     // requested size (what the statistics count)
  size_t capacity = 0;  // size of the block behind ptr (0 for wrapped buffers)
  bool mapped = false;  // a fresh mapping of zeros, unmapped on release instead of cached
  std::function<void(void*)> deleter;  // empty: allocated by allocateStorage

  // float32 copy of a float16/bfloat16 storage, element for element (same layout), made on first use.
  std::mutex float32Mutex;
  std::shared_ptr<Storage> float32Copy;
  // Packed copy of the last non-contiguous view read by packedFloat32 (a weight stored transposed).
  std::mutex packedMutex;
  std::unique_ptr<PackedView> packedView;

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();
};

std::shared_ptr<Storage> allocateStorage(size_t bytes);
// Drops the converted and packed copies kept on a storage about to be written in place: they would no longer
// match it.
void forgetCopies(Storage& storage);
// All-zero bytes; large blocks come as untouched fresh pages, never from the cache.
std::shared_ptr<Storage> allocateZeroedStorage(size_t bytes);
std::shared_ptr<Storage> wrapStorage(void* ptr, size_t bytes, std::function<void(void*)> deleter);

// A node's inputs, in a small recycled block like the node itself.
using NodeInputs = std::vector<array, CachedAllocator<array>>;

// A node's computation: a callable kept in a small recycled block (std::function would take most closures,
// which hold shapes, from the C library).
class NodeCompute {
 public:
  NodeCompute() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, NodeCompute>>>
  NodeCompute(F&& f) {  // implicit: ops pass their lambdas as they are
    using Fn = std::decay_t<F>;
    static_assert(sizeof(Fn) <= kSmallBlockBytes && alignof(Fn) <= alignof(std::max_align_t));
    void* block = takeSmallBlock(sizeof(Fn));
    try {
      self_ = new (block) Fn(std::forward<F>(f));
    } catch (...) {
      giveSmallBlock(block, sizeof(Fn));
      throw;
    }
    call_ = [](void* self, NodeInputs& in) -> array { return (*static_cast<Fn*>(self))(in); };
    drop_ = [](void* self) {
      static_cast<Fn*>(self)->~Fn();
      giveSmallBlock(self, sizeof(Fn));
    };
  }
  NodeCompute(NodeCompute&& other) noexcept
      : self_(std::exchange(other.self_, nullptr)), call_(other.call_), drop_(other.drop_) {}
  NodeCompute& operator=(NodeCompute&& other) noexcept {
    if (this != &other) {
      reset();
      self_ = std::exchange(other.self_, nullptr);
      call_ = other.call_;
      drop_ = other.drop_;
    }
    return *this;
  }
  ~NodeCompute() { reset(); }

  explicit operator bool() const { return self_ != nullptr; }
  array operator()(NodeInputs& in) const { return call_(self_, in); }

 private:
  void reset() {
    if (self_) drop_(std::exchange(self_, nullptr));
  }
  void* self_ = nullptr;
  array (*call_)(void*, NodeInputs&) = nullptr;
  void (*drop_)(void*) = nullptr;
};

// How an unevaluated array is computed: `compute` receives the evaluated inputs and returns an evaluated
// array of the node's shape and dtype (a fresh array, an input itself or a view of one). An input that nothing
// but this node holds may be donated: written in place and returned.
struct Primitive {
  const char* name;
  NodeInputs inputs;
  NodeCompute compute;
  // Element-wise nodes have a block instead of `compute`: evaluation runs the node in one pass with the
  // element-wise inputs that only it holds (see Fusion.h).
  ElementwiseBlock block;
  // What the last evaluation whose walk reached this node planned for it.
  uint64_t visited = 0;
  int32_t program = -1;   // the program it runs, if any
  bool absorbed = false;  // computed inside a later node's program
};

struct ArrayDesc {
  Shape shape;
  Strides strides;  // in elements; known once evaluated
  Dtype dtype = float32;
  size_t size = 1;
  int64_t offset = 0;  // in elements, from storage->ptr
  std::shared_ptr<Storage> storage;
  array::Flags flags{true, true, true};
  // Set until the array is evaluated. It is what holds the inputs of a graph alive: evaluation drops it, and
  // with it the references to the inputs, so an intermediate is freed once its last consumer has run.
  std::optional<Primitive> primitive;

  ArrayDesc() = default;
  ArrayDesc(const ArrayDesc&) = delete;
  ArrayDesc& operator=(const ArrayDesc&) = delete;
  // Releases a chain of unevaluated nodes without recursion, so a graph built for a long time and never
  // evaluated does not exhaust the stack when it goes away.
  ~ArrayDesc();
};

// Row-major strides for a shape.
Strides rowMajorStrides(const Shape& shape);
size_t shapeSize(const Shape& shape);
array::Flags computeFlags(const Shape& shape, const Strides& strides);

// Evaluates every unevaluated array the outputs depend on, each once, inputs before the nodes that read them.
void evalGraph(const std::vector<array>& outputs);

struct ArrayAccess {
  static array make(Shape shape, Strides strides, Dtype dtype, int64_t offset, std::shared_ptr<Storage> storage);
  static array makeLazy(Shape shape, Dtype dtype, Primitive primitive);
  // The evaluated layout of `a`; an unevaluated array is evaluated first.
  static const ArrayDesc& desc(const array& a) {
    if (a.desc_->primitive) evalGraph({a});
    return *a.desc_;
  }
  static ArrayDesc& rawDesc(const array& a) { return *a.desc_; }
  static const std::shared_ptr<ArrayDesc>& handle(const array& a) { return a.desc_; }
  // True when `a` is the only array on its storage: no copy of it, no view, no other array shares it.
  static bool sole(const array& a) { return a.desc_.use_count() == 1 && a.desc_->storage.use_count() == 1; }
  // True when an op may write its result into `a`'s buffer: nothing else holds it, it is this layer's own
  // allocation, and the view covers the buffer once, contiguously (a broadcast or overlapping view would make
  // one write land on several elements). The donor calls forgetCopies on the storage.
  static bool donatable(const array& a) {
    if (!sole(a)) return false;
    const ArrayDesc& d = *a.desc_;
    return d.flags.row_contiguous && d.offset == 0 && d.size * d.dtype.size() == d.storage->bytes &&
           !d.storage->deleter;
  }
};

// Where `a` starts in its storage, in elements (array::offset() counts bytes, as mlx's does).
inline int64_t elementOffset(const array& a) { return ArrayAccess::desc(a).offset; }

// A view of `a`'s storage with a new geometry (offset in elements from the storage start).
inline array makeView(const array& a, Shape shape, Strides strides, int64_t offset) {
  return ArrayAccess::make(std::move(shape), std::move(strides), a.dtype(), offset, ArrayAccess::desc(a).storage);
}

array newArray(const Shape& shape, Dtype dtype);

// An unevaluated array of `shape` and `dtype`, computed by `compute(inputs)` when evaluated (see Primitive).
// Ops check their arguments and work out the result's shape and dtype before calling this, so those errors
// come when the graph is built. Inside a running computation (a kernel built from other ops) it computes at
// once, so such kernels read their intermediate results as they go.
array lazy(const char* name, Shape shape, Dtype dtype, NodeInputs inputs, NodeCompute compute);
// The same for an element-wise node, whose inputs have the dtypes `block` reads.
array lazyElementwise(const char* name, Shape shape, Dtype dtype, NodeInputs inputs, ElementwiseBlock block);
array newZeroArray(const Shape& shape, Dtype dtype);
// A packed row-major copy of `a` converted to `to` (the one strided copy every layout change uses).
array convertCopy(const array& a, Dtype to);
// Writes `src` (broadcast to dst's shape, converted to dst's dtype) into the view `dst`, which must not
// overlap src's elements.
void copyInto(const array& src, const array& dst);
array rowContiguous(const array& a);
array asFloat32(const array& a);
// rowContiguous(asFloat32(a)) for operands that stay alive across calls (weights): a packed copy of a
// strided view is kept on its storage and reused while the same view is asked for.
array packedFloat32(const array& a);

// ---------------------------------------------------------------- messages and axes

std::string shapeString(const Shape& shape);
std::string dtypeName(Dtype t);
// What an axis outside the array throws: std::invalid_argument for most ops, std::out_of_range for most
// reductions and the axis swaps, as mlx's do.
enum class AxisError { invalidArgument, outOfRange };
// Normalises a possibly negative axis; throws `error`, naming the op, when out of range.
int normalizeAxis(int axis, int ndim, const char* op, AxisError error = AxisError::invalidArgument);
Shape broadcastShapes(const Shape& a, const Shape& b, const char* op);
// Strides of `a` viewed as broadcast to `shape` (0 where a's dim is 1 or missing).
Strides broadcastStrides(const array& a, const Shape& shape);

// ---------------------------------------------------------------- dtypes

template <typename T>
struct TypeTag {
  using type = T;
};

template <typename T>
inline constexpr bool isHalf = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;
template <typename T>
inline constexpr bool isComplex = std::is_same_v<T, complex64_t>;
template <typename T>
inline constexpr bool isFloating = std::is_floating_point_v<T> || isHalf<T>;

template <typename F>
decltype(auto) dispatchDtype(Dtype t, F&& f) {
  switch (t.val()) {
    case Dtype::Val::bool_: return f(TypeTag<bool>{});
    case Dtype::Val::uint8: return f(TypeTag<uint8_t>{});
    case Dtype::Val::uint16: return f(TypeTag<uint16_t>{});
    case Dtype::Val::uint32: return f(TypeTag<uint32_t>{});
    case Dtype::Val::uint64: return f(TypeTag<uint64_t>{});
    case Dtype::Val::int8: return f(TypeTag<int8_t>{});
    case Dtype::Val::int16: return f(TypeTag<int16_t>{});
    case Dtype::Val::int32: return f(TypeTag<int32_t>{});
    case Dtype::Val::int64: return f(TypeTag<int64_t>{});
    case Dtype::Val::float16: return f(TypeTag<float16_t>{});
    case Dtype::Val::float32: return f(TypeTag<float>{});
    case Dtype::Val::float64: return f(TypeTag<double>{});
    case Dtype::Val::bfloat16: return f(TypeTag<bfloat16_t>{});
    case Dtype::Val::complex64: return f(TypeTag<complex64_t>{});
  }
  throw std::invalid_argument("unknown dtype");
}

template <typename T>
constexpr Dtype dtypeOf() {
  if constexpr (std::is_same_v<T, bool>) return bool_;
  else if constexpr (std::is_same_v<T, uint8_t>) return uint8;
  else if constexpr (std::is_same_v<T, uint16_t>) return uint16;
  else if constexpr (std::is_same_v<T, uint32_t>) return uint32;
  else if constexpr (std::is_same_v<T, uint64_t>) return uint64;
  else if constexpr (std::is_same_v<T, int8_t>) return int8;
  else if constexpr (std::is_same_v<T, int16_t>) return int16;
  else if constexpr (std::is_same_v<T, int32_t>) return int32;
  else if constexpr (std::is_same_v<T, int64_t>) return int64;
  else if constexpr (std::is_same_v<T, float16_t>) return float16;
  else if constexpr (std::is_same_v<T, float>) return float32;
  else if constexpr (std::is_same_v<T, double>) return float64;
  else if constexpr (std::is_same_v<T, bfloat16_t>) return bfloat16;
  else return complex64;
}

// Element conversion with astype's rules: float -> int truncates, nonzero -> true, complex -> real part.
template <typename To, typename From>
inline To cast(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (isComplex<From>) {
    if constexpr (std::is_same_v<To, bool>) return v.real() != 0.f || v.imag() != 0.f;
    else return cast<To>(v.real());
  } else if constexpr (isComplex<To>) {
    return complex64_t(cast<float>(v), 0.f);
  } else if constexpr (isHalf<From>) {
    return cast<To>(float(v));
  } else if constexpr (std::is_same_v<To, bool>) {
    return v != From(0);
  } else if constexpr (isHalf<To>) {
    return To(static_cast<float>(v));
  } else {
    return static_cast<To>(v);
  }
}

// ---------------------------------------------------------------- threads and strided iteration

// Elements per parallel chunk for cheap element-wise work.
inline constexpr int64_t kElementGrain = 1 << 15;
// What a function of the math library (or a division or square root) costs an element against an addition:
// work of such functions takes chunks this many times smaller.
inline constexpr int kTranscendental = 16;

template <typename F>
inline void parallelFor(int64_t n, int64_t grain, F&& fn) {
  ThreadPool::instance().parallelFor(n, grain, std::forward<F>(fn));
}

// Inline storage (up to ten dims), so walking a small op's rows allocates nothing.
template <size_t K>
struct RowLayout {
  Strides shape;                    // collapsed dims; last one is the row
  std::array<Strides, K> strides;  // per operand, per collapsed dim
  int64_t rows = 0;
  int64_t rowLength = 0;
};

template <size_t K>
RowLayout<K> collapseLayout(const Shape& shape, const std::array<const Strides*, K>& strides) {
  RowLayout<K> L;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    if (!L.shape.empty()) {
      bool merge = true;
      for (size_t k = 0; k < K; ++k)
        if (L.strides[k].back() != (*strides[k])[d] * shape[d]) merge = false;
      if (merge) {
        L.shape.back() *= shape[d];
        for (size_t k = 0; k < K; ++k) L.strides[k].back() = (*strides[k])[d];
        continue;
      }
    }
    L.shape.push_back(shape[d]);
    for (size_t k = 0; k < K; ++k) L.strides[k].push_back((*strides[k])[d]);
  }
  int64_t total = 1;
  for (auto s : shape) total *= s;
  if (L.shape.empty()) {  // a single element
    L.shape.push_back(1);
    for (size_t k = 0; k < K; ++k) L.strides[k].push_back(0);
  }
  L.rowLength = L.shape.back();
  L.rows = total == 0 ? 0 : total / L.rowLength;
  return L;
}

// Runs rows [r0, r1) of a collapsed layout.
template <size_t K, typename RowFn>
void runRows(const RowLayout<K>& L, int64_t r0, int64_t r1, RowFn& fn) {
  const size_t outer = L.shape.size() - 1;
  std::array<int64_t, K> inner;
  for (size_t k = 0; k < K; ++k) inner[k] = L.strides[k].back();
  std::array<int64_t, K> off{};
  int64_t idxBuf[16];
  std::vector<int64_t> idxHeap;
  int64_t* idx = idxBuf;
  if (outer > 16) {
    idxHeap.resize(outer);
    idx = idxHeap.data();
  }
  int64_t rem = r0;
  for (size_t d = outer; d-- > 0;) {
    idx[d] = rem % L.shape[d];
    rem /= L.shape[d];
    for (size_t k = 0; k < K; ++k) off[k] += idx[d] * L.strides[k][d];
  }
  for (int64_t r = r0; r < r1; ++r) {
    fn(off, L.rowLength, inner);
    for (size_t d = outer; d-- > 0;) {
      ++idx[d];
      for (size_t k = 0; k < K; ++k) off[k] += L.strides[k][d];
      if (idx[d] < L.shape[d]) break;
      for (size_t k = 0; k < K; ++k) off[k] -= L.strides[k][d] * L.shape[d];
      idx[d] = 0;
    }
  }
}

template <size_t K, typename RowFn>
void forEachRowSerial(const Shape& shape, const std::array<const Strides*, K>& strides, RowFn&& fn) {
  auto L = collapseLayout<K>(shape, strides);
  if (L.rows == 0) return;
  runRows<K>(L, 0, L.rows, fn);
}

template <size_t K, typename RowFn>
void forEachRow(const Shape& shape, const std::array<const Strides*, K>& strides, RowFn&& fn,
                int64_t grain = kElementGrain) {
  auto L = collapseLayout<K>(shape, strides);
  if (L.rows == 0) return;
  if (L.rows == 1) {  // one long row: split it
    std::array<int64_t, K> inner;
    for (size_t k = 0; k < K; ++k) inner[k] = L.strides[k].back();
    parallelFor(L.rowLength, grain, [&](int64_t b, int64_t e) {
      std::array<int64_t, K> off;
      for (size_t k = 0; k < K; ++k) off[k] = b * inner[k];
      fn(off, e - b, inner);
    });
    return;
  }
  int64_t rowGrain = std::max<int64_t>(1, grain / std::max<int64_t>(1, L.rowLength));
  parallelFor(L.rows, rowGrain, [&](int64_t r0, int64_t r1) { runRows<K>(L, r0, r1, fn); });
}

}  // namespace mlx::core::detail
