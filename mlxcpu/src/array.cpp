/*
 * Builds, evaluates and converts the descriptors behind `array`. An evaluated descriptor owns
 * strided storage; a lazy one instead holds a Primitive with its inputs and a compute step or
 * elementwise block. evalGraph orders a graph's unevaluated nodes depth-first, lets planFusion
 * group them into programs and runs each root, and evaluateNode then replaces the primitive with
 * the result's layout and storage. Storage caches float32 and packed copies, each under its own
 * mutex, until forgetCopies drops them. While a node computes, the thread-local `computing`
 * counter makes nested ops run at once instead of building nodes.
 */
#include "mlx/array.h"

#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "Internal.h"
#include "mlx/ops.h"

namespace mlx::core {

namespace detail {

// Walks the axes from last to first, so each stride is the product of all later extents. Shape
// (2,3,4) gives strides (12,4,1), and a scalar's empty shape gives no strides.
Strides rowMajorStrides(const Shape& shape) {
  Strides st(shape.size(), 0);
  int64_t s = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    st[d] = s;
    s *= shape[d];
  }
  return st;
}

// An empty shape (a scalar) gives 1 and any zero extent gives 0. Extents are cast to size_t, so
// callers reject negative extents first, as newArray does.
size_t shapeSize(const Shape& shape) {
  size_t n = 1;
  for (auto d : shape) n *= size_t(d);
  return n;
}

// The first pass checks for row-major strides from the last axis and the second for column-major
// strides from the first. Axes of extent 1 are skipped because their stride never changes an
// address: shape (3,1) with strides (1,1) passes both. Contiguous means either one holds.
array::Flags computeFlags(const Shape& shape, const Strides& strides) {
  bool row = true, col = true;
  int64_t s = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    if (shape[d] != 1 && strides[d] != s) row = false;
    s *= shape[d];
  }
  s = 1;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] != 1 && strides[d] != s) col = false;
    s *= shape[d];
  }
  // After the loop `s` is the element count; an empty array reads no memory, so it counts as both
  // layouts.
  if (s == 0) row = col = true;
  return array::Flags{row || col, row, col};
}

// Size and flags are computed from shape and strides before those are moved into the descriptor.
array ArrayAccess::make(Shape shape, Strides strides, Dtype dtype, int64_t offset, std::shared_ptr<Storage> storage) {
  auto d = std::allocate_shared<ArrayDesc>(CachedAllocator<ArrayDesc>());
  d->size = shapeSize(shape);
  d->flags = computeFlags(shape, strides);
  d->shape = std::move(shape);
  d->strides = std::move(strides);
  d->dtype = dtype;
  d->offset = offset;
  d->storage = std::move(storage);
  return array(std::move(d));
}

// Each cache is cleared under its own lock, taken one after the other, so the two mutexes are
// never held together. Arrays already made from a cached copy keep it through their own shared
// handles.
void forgetCopies(Storage& storage) {
  {
    std::lock_guard<std::mutex> lock(storage.float32Mutex);
    storage.float32Copy.reset();
  }
  std::lock_guard<std::mutex> lock(storage.packedMutex);
  storage.packedView.reset();
}

// Strides, offset, flags and storage are left unset until evaluateNode fills them from the
// computed result.
array ArrayAccess::makeLazy(Shape shape, Dtype dtype, Primitive primitive) {
  auto d = std::allocate_shared<ArrayDesc>(CachedAllocator<ArrayDesc>());
  d->size = shapeSize(shape);
  d->shape = std::move(shape);
  d->dtype = dtype;
  d->primitive.emplace(std::move(primitive));
  return array(std::move(d));
}

ArrayDesc::~ArrayDesc() {
  if (!primitive) return;
  // A node whose last holder is the primitive being dropped gives up its own primitive first, so its
  // destructor, which runs when `p`'s inputs go, has nothing left to release. Most nodes hold no such input,
  // and then nothing is allocated.
  Primitive p = std::move(*primitive);
  primitive.reset();
  std::vector<Primitive> pending;
  // A loop instead of recursion keeps destruction depth flat however long a chain of solely owned
  // nodes grows.
  for (;;) {
    for (auto& in : p.inputs) {
      const auto& h = ArrayAccess::handle(in);
      // A use count of 1 means `p.inputs` holds the only reference, so the node would die with
      // `p`. Moving its primitive into `pending` first means its destructor finds nothing to
      // release.
      if (h.use_count() == 1 && h->primitive) {
        pending.push_back(std::move(*h->primitive));
        h->primitive.reset();
      }
    }
    if (pending.empty()) return;
    // Assigning to `p` drops the previous primitive, and with it inputs whose primitives were
    // already taken out.
    p = std::move(pending.back());
    pending.pop_back();
  }
}

namespace {

// Set while a node's computation runs on this thread: the ops a kernel is built from compute at once.
thread_local int computing = 0;

// Scoped, so the counter goes back down even when a computation throws.
struct Computing {
  Computing() { ++computing; }
  ~Computing() { --computing; }
};

// Computes one node whose inputs are all evaluated, alone or as `program`, and takes over the result's layout
// and storage. The primitive stays in place while it computes (a program points into it), so a failure leaves
// the node unevaluated and a later eval raises the error again.
void evaluateNode(ArrayDesc& d, const FusedProgram* program) {
  Primitive& p = *d.primitive;
  array result = [&] {
    Computing scope;
    // A fused program covers this node and every node absorbed into it. Without one, an
    // elementwise block runs as a one-step program, and anything else uses its generic compute
    // step.
    if (program) return runFused(*program, d.shape);
    if (p.block.run) return runFused(singleStep(p.block, d.dtype, p.inputs), d.shape);
    return p.compute(p.inputs);
  }();
  const ArrayDesc& r = ArrayAccess::desc(result);
  // The result must match the shape and dtype the node declared, because later nodes were planned
  // against them.
  if (r.shape != d.shape || r.dtype != d.dtype)
    throw std::logic_error(std::string("[eval] ") + p.name + " computed " + shapeString(r.shape) + " " +
                           dtypeName(r.dtype) + " for " + shapeString(d.shape) + " " + dtypeName(d.dtype) + ".");
  // Dropping the primitive only after success releases the inputs, and with them any absorbed
  // nodes. Layout is taken from the result as is, so a step that returns its input (as contiguous
  // may) shares that input's storage.
  d.primitive.reset();
  d.strides = r.strides;
  d.offset = r.offset;
  d.flags = r.flags;
  d.storage = r.storage;
}

}  // namespace

// Inside a running computation the step runs at once and `name` and `shape` go unused. Otherwise
// the call only records a node.
array lazy(const char* name, Shape shape, Dtype dtype, NodeInputs inputs, NodeCompute compute) {
  if (computing) return compute(inputs);
  return ArrayAccess::makeLazy(std::move(shape), dtype, Primitive{name, std::move(inputs), std::move(compute), {}});
}

// Same as lazy, but in eager mode the block runs as a one-step fused program.
array lazyElementwise(const char* name, Shape shape, Dtype dtype, NodeInputs inputs, ElementwiseBlock block) {
  if (computing) return runFused(singleStep(block, dtype, inputs), shape);
  return ArrayAccess::makeLazy(std::move(shape), dtype, Primitive{name, std::move(inputs), {}, std::move(block)});
}

void evalGraph(const std::vector<array>& outputs) {
  // Depth-first, without recursion: a node is placed after all of its unevaluated inputs.
  std::vector<ArrayDesc*> order;
  std::vector<std::pair<ArrayDesc*, size_t>> stack;
  // Each call takes a fresh mark from a global counter, so `visited` works as a per-walk flag
  // without ever being cleared.
  static std::atomic<uint64_t> evaluations{0};
  const uint64_t mark = ++evaluations;
  auto visit = [&](const array& a) {
    ArrayDesc* d = &ArrayAccess::rawDesc(a);
    // Evaluated arrays have no primitive, so they are leaves and never pushed.
    if (d->primitive && d->primitive->visited != mark) {
      d->primitive->visited = mark;
      stack.emplace_back(d, 0);
    }
  };
  for (const auto& a : outputs) {
    visit(a);
    while (!stack.empty()) {
      // `next` advances before the child is pushed, so the parent resumes at its following input.
      // For A with inputs (B, C), the order comes out B, C, A.
      auto& [d, next] = stack.back();
      if (next < d->primitive->inputs.size()) {
        visit(d->primitive->inputs[next++]);
      } else {
        order.push_back(d);
        stack.pop_back();
      }
    }
  }
  // Each node is held by a later node's inputs or by `outputs` until it has been read, so every pointer in
  // `order` is alive when its turn comes. An absorbed node is held by nothing but its program's root, later in
  // the order, and goes with the root's inputs once the program has run.
  const std::vector<FusedProgram> programs = planFusion(order, mark);
  for (ArrayDesc* d : order) {
    const Primitive& p = *d->primitive;
    // A negative `program` means the node runs alone; absorbed nodes are skipped because their
    // root's program produces them.
    if (!p.absorbed) evaluateNode(*d, p.program < 0 ? nullptr : &programs[size_t(p.program)]);
  }
}

// Rejects negative extents, then allocates size × itemsize bytes with row-major strides and offset
// 0; a zero-size shape asks for 0 bytes.
array newArray(const Shape& shape, Dtype dtype) {
  for (auto d : shape)
    if (d < 0) throw std::invalid_argument("Negative dimension in shape " + shapeString(shape) + ".");
  size_t n = shapeSize(shape);
  return ArrayAccess::make(shape, rowMajorStrides(shape), dtype, 0, allocateStorage(n * dtype.size()));
}

array newZeroArray(const Shape& shape, Dtype dtype) {
  for (auto d : shape)
    if (d < 0) throw std::invalid_argument("Negative dimension in shape " + shapeString(shape) + ".");
  size_t n = shapeSize(shape);
  // Same checks and layout as newArray, but the storage is zero-filled.
  return ArrayAccess::make(shape, rowMajorStrides(shape), dtype, 0, allocateZeroedStorage(n * dtype.size()));
}

// A packed row-major copy of `a` converted to `to`; the one strided copy every layout change goes through.
void copyInto(const array& src, const array& dst) {
  // Writes `src` into `dst`'s existing layout, broadcasting it over `dst`'s shape and converting
  // each element to `dst`'s dtype. An empty destination returns before any storage pointer is
  // touched.
  if (dst.size() == 0) return;
  const auto& ds = ArrayAccess::desc(src);
  const auto& dd = ArrayAccess::desc(dst);
  // Missing and extent-1 axes get stride 0, so source shape (3) copied into (2,3) reads the same
  // row twice.
  Strides srcStrides = broadcastStrides(src, dst.shape());
  dispatchDtype(src.dtype(), [&](auto inTag) {
    using In = typename decltype(inTag)::type;
    dispatchDtype(dst.dtype(), [&](auto outTag) {
      using Out = typename decltype(outTag)::type;
      // Offsets are counted in elements, so they are added to typed pointers.
      const In* s = static_cast<const In*>(ds.storage->ptr) + ds.offset;
      Out* d = static_cast<Out*>(dd.storage->ptr) + dd.offset;
      // forEachRow hands over each row's start offsets in both arrays, its length `n` and both
      // arrays' strides along the row.
      forEachRow<2>(dst.shape(), {&srcStrides, &dd.strides}, [&](const auto& off, int64_t n, const auto& st) {
        const In* x = s + off[0];
        Out* o = d + off[1];
        if (st[0] == 1 && st[1] == 1) {
          if constexpr (std::is_same_v<In, Out>) std::memcpy(o, x, size_t(n) * sizeof(Out));
          else for (int64_t i = 0; i < n; ++i) o[i] = cast<Out>(x[i]);
        } else if (st[0] == 0) {
          const Out v = cast<Out>(*x);
          for (int64_t i = 0; i < n; ++i) o[i * st[1]] = v;
        } else {
          for (int64_t i = 0; i < n; ++i) o[i * st[1]] = cast<Out>(x[i * st[0]]);
        }
      });
    });
  });
}

// Always a fresh row-major array of `a`'s shape, whatever `a`'s layout.
array convertCopy(const array& a, Dtype to) {
  array out = newArray(a.shape(), to);
  copyInto(a, out);
  return out;
}

array rowContiguous(const array& a) {
  // Returns `a` itself, sharing its storage, when it is already row-major; otherwise makes a
  // packed copy.
  if (a.flags().row_contiguous) return a;
  return convertCopy(a, a.dtype());
}

array asFloat32(const array& a) {
  if (a.dtype() == float32) return a;
  // Types other than the two 16-bit floats get a new packed copy on every call; only half and
  // bfloat16 use the cache.
  if (a.dtype() != float16 && a.dtype() != bfloat16) return convertCopy(a, float32);
  const auto& d = ArrayAccess::desc(a);
  std::shared_ptr<Storage> f32;
  {
    // The lock is held through the conversion, so concurrent callers wait for one copy instead of
    // making two.
    std::lock_guard<std::mutex> lock(d.storage->float32Mutex);
    if (!d.storage->float32Copy) {
      // Converts every 16-bit element of the buffer, not just those `a` reaches, so every view of
      // this storage can share the copy.
      size_t n = d.storage->bytes / 2;
      auto s = allocateStorage(n * sizeof(float));
      float* dst = static_cast<float*>(s->ptr);
      const uint16_t* src = static_cast<const uint16_t*>(d.storage->ptr);
      bool half = a.dtype() == float16;
      parallelFor(int64_t(n), kElementGrain, [&](int64_t b, int64_t e) {
        if (half) {
          for (int64_t i = b; i < e; ++i) dst[i] = halfBitsToFloat(src[i]);
        } else {
          for (int64_t i = b; i < e; ++i) dst[i] = bfloatBitsToFloat(src[i]);
        }
      });
      d.storage->float32Copy = std::move(s);
    }
    f32 = d.storage->float32Copy;
  }
  // Element indices are unchanged, so `a`'s shape, strides and offset address the float32 copy
  // directly.
  return ArrayAccess::make(d.shape, d.strides, float32, d.offset, std::move(f32));
}

array packedFloat32(const array& a) {
  array f = asFloat32(a);
  // Reaching past this point means `a` is a strided view; the single cached packed copy is keyed
  // by shape, strides, offset and dtype. Two different views of one storage therefore replace each
  // other's entry on each alternating call.
  if (f.flags().row_contiguous) return f;
  const auto& d = ArrayAccess::desc(a);
  std::lock_guard<std::mutex> lock(d.storage->packedMutex);
  auto& view = d.storage->packedView;
  if (!view || view->shape != d.shape || view->strides != d.strides || view->offset != d.offset ||
      view->dtype != d.dtype)
    view = std::make_unique<PackedView>(PackedView{d.shape, d.strides, d.offset, d.dtype, convertCopy(f, float32)});
  return view->packed;
}

// Gives "(2,3)" for a 2×3 array and "()" for a scalar.
std::string shapeString(const Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + ")";
}

std::string dtypeName(Dtype t) {
  switch (t.val()) {
    case Dtype::Val::bool_: return "bool";
    case Dtype::Val::uint8: return "uint8";
    case Dtype::Val::uint16: return "uint16";
    case Dtype::Val::uint32: return "uint32";
    case Dtype::Val::uint64: return "uint64";
    case Dtype::Val::int8: return "int8";
    case Dtype::Val::int16: return "int16";
    case Dtype::Val::int32: return "int32";
    case Dtype::Val::int64: return "int64";
    case Dtype::Val::float16: return "float16";
    case Dtype::Val::float32: return "float32";
    case Dtype::Val::float64: return "float64";
    case Dtype::Val::bfloat16: return "bfloat16";
    case Dtype::Val::complex64: return "complex64";
  }
  return "unknown";
}

int normalizeAxis(int axis, int ndim, const char* op, AxisError error) {
  // Negative axes count from the end: axis -1 with ndim 3 gives 2. The caller chooses which
  // exception type an out-of-range axis raises.
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    std::ostringstream m;
    m << "[" << op << "] Axis " << axis << " is out of bounds for array with " << ndim << " dimensions.";
    if (error == AxisError::outOfRange) throw std::out_of_range(m.str());
    throw std::invalid_argument(m.str());
  }
  return a;
}

Shape broadcastShapes(const Shape& a, const Shape& b, const char* op) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n, 1);
  for (size_t i = 0; i < n; ++i) {
    // Shapes are right-aligned and missing leading axes count as 1. (3,1) with (4) gives (3,4),
    // and extent 0 against 1 gives 0.
    int da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da == db || db == 1) {
      out[i] = da;
    } else if (da == 1) {
      out[i] = db;
    } else {
      throw std::invalid_argument(std::string("[") + op + "] Shapes " + shapeString(a) + " and " + shapeString(b) +
                                  " cannot be broadcast.");
    }
  }
  return out;
}

Strides broadcastStrides(const array& a, const Shape& shape) {
  Strides st(shape.size(), 0);
  // Expects `a` to have no more axes than `shape`; leading axes it lacks and its extent-1 axes get
  // stride 0.
  size_t lead = shape.size() - a.ndim();
  for (size_t i = 0; i < a.ndim(); ++i) st[lead + i] = a.shape()[i] == 1 ? 0 : a.strides()[i];
  return st;
}

}  // namespace detail

using detail::ArrayAccess;
using detail::ArrayDesc;

array::array(std::shared_ptr<detail::ArrayDesc> desc) : desc_(std::move(desc)) {}

array::~array() = default;

// Reads `size` contiguous elements of `srcType` from `src` and casts each into the new row-major
// array's dtype.
void array::init(const void* src, Dtype srcType, Shape shape, Dtype dtype) {
  array made = detail::newArray(shape, dtype);
  desc_ = made.desc_;
  size_t n = desc_->size;
  detail::dispatchDtype(srcType, [&](auto inTag) {
    using In = typename decltype(inTag)::type;
    detail::dispatchDtype(dtype, [&](auto outTag) {
      using Out = typename decltype(outTag)::type;
      const In* s = static_cast<const In*>(src);
      Out* o = static_cast<Out*>(desc_->storage->ptr);
      for (size_t i = 0; i < n; ++i) o[i] = detail::cast<Out>(s[i]);
    });
  });
}

void array::checkCount(size_t count, const Shape& shape) {
  if (count != detail::shapeSize(shape)) {
    throw std::invalid_argument("Data size " + std::to_string(count) + " and provided shape " +
                                detail::shapeString(shape) + " mismatch.");
  }
}

array::array(const std::complex<float>& val, Dtype dtype) {
  complex64_t v(val);
  init(&v, complex64, Shape{}, dtype);
}

array::array(std::initializer_list<float> data) {
  // A float list becomes a 1-D float32 array.
  init(data.begin(), float32, Shape{static_cast<ShapeElem>(data.size())}, float32);
}

array::array(std::initializer_list<int> data, Dtype dtype) {
  // The ints are read as int32 and converted to `dtype`.
  init(data.begin(), int32, Shape{static_cast<ShapeElem>(data.size())}, dtype);
}

array::array(void* data, Shape shape, Dtype dtype, const std::function<void(void*)>& deleter) {
  size_t n = detail::shapeSize(shape);
  // The buffer is taken as row-major of `shape` at offset 0, and `deleter` goes to the storage.
  auto storage = detail::wrapStorage(data, n * dtype.size(), deleter);
  Strides st = detail::rowMajorStrides(shape);
  desc_ = ArrayAccess::make(std::move(shape), std::move(st), dtype, 0, std::move(storage)).desc_;
}

size_t array::itemsize() const { return desc_->dtype.size(); }
size_t array::size() const { return desc_->size; }
size_t array::nbytes() const { return desc_->size * desc_->dtype.size(); }
size_t array::ndim() const { return desc_->shape.size(); }
const Shape& array::shape() const { return desc_->shape; }

int array::shape(int dim) const {
  int n = int(ndim());
  // Negative dims count from the end; at() throws std::out_of_range for anything still outside.
  return desc_->shape.at(size_t(dim < 0 ? dim + n : dim));
}

const Strides& array::strides() const { return ArrayAccess::desc(*this).strides; }

int64_t array::strides(int dim) const {
  int n = int(ndim());
  return strides().at(size_t(dim < 0 ? dim + n : dim));
}

Dtype array::dtype() const { return desc_->dtype; }
void array::eval() {
  if (desc_->primitive) detail::evalGraph({*this});
}
bool array::is_available() const { return !desc_->primitive; }
array::Flags array::flags() const { return ArrayAccess::desc(*this).flags; }
int64_t array::offset() const {
  const ArrayDesc& d = ArrayAccess::desc(*this);
  // Element offset times item size: an offset of 3 float32 elements gives 12 bytes.
  return d.offset * int64_t(d.dtype.size());
}
// The descriptor's address, so copies of one array share an id.
std::uintptr_t array::id() const { return reinterpret_cast<std::uintptr_t>(desc_.get()); }

void* array::rawData() const {
  // Unlike itemPtr, this never evaluates; reading a lazy array is an error here.
  if (desc_->primitive)
    throw std::runtime_error(std::string("[array::data] The array (") + desc_->primitive->name +
                             ") is not evaluated: call eval() before reading its data.");
  return static_cast<char*>(desc_->storage->ptr) + desc_->offset * int64_t(desc_->dtype.size());
}

const void* array::itemPtr() const {
  if (size() != 1) throw std::invalid_argument("item can only be called on arrays of size 1.");
  // The array must hold exactly one element; it is evaluated on demand.
  if (desc_->primitive) detail::evalGraph({*this});
  return rawData();
}

array::ArrayIterator::ArrayIterator(const array& arr, int idx) : arr(arr), idx(idx) {
  if (arr.ndim() == 0) throw std::invalid_argument("Cannot iterate over 0-d array.");
}

// Each step yields the slice at `idx` along axis 0.
array::ArrayIterator::reference array::ArrayIterator::operator*() const { return take(arr, idx, 0); }

namespace {

template <typename T>
void printElement(std::ostream& os, T v) {
  // One-byte integers print as numbers rather than characters, complex values as a+bj or a-bj, and
  // every floating type through float.
  if constexpr (std::is_same_v<T, bool>) {
    os << (v ? "true" : "false");
  } else if constexpr (detail::isComplex<T>) {
    os << v.real() << (v.imag() < 0 ? "-" : "+") << std::abs(v.imag()) << "j";
  } else if constexpr (detail::isFloating<T>) {
    os << float(v);
  } else if constexpr (sizeof(T) == 1) {
    os << int(v);
  } else {
    os << v;
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const array& a) {
  // Evaluates first, then prints from a row-major copy so flat offsets can use the strides built
  // below.
  if (!a.is_available()) detail::evalGraph({a});
  array c = detail::rowContiguous(a);
  detail::dispatchDtype(c.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* p = c.data<T>();
    os << "array(";
    std::vector<int64_t> st(c.ndim(), 1);
    for (size_t d = c.ndim(); d-- > 1;) st[d - 1] = st[d] * c.shape()[d];
    std::function<void(size_t, int64_t)> rec = [&](size_t dim, int64_t base) {
      if (dim == c.ndim()) {
        printElement(os, p[base]);
        return;
      }
      os << "[";
      for (int i = 0; i < c.shape()[dim]; ++i) {
        if (i) {
          os << ",";
          // Rows after the first start on a new line indented 7 + dim spaces, which lines them up
          // under the opening bracket of the next level inside "array(".
          if (dim + 1 < c.ndim()) os << "\n" << std::string(7 + dim, ' ');
          else os << " ";
        }
        rec(dim + 1, base + i * st[dim]);
      }
      os << "]";
    };
    // For a scalar, ndim is 0, so the first call prints the single element without brackets.
    rec(0, 0);
    os << ", dtype=" << detail::dtypeName(c.dtype()) << ")";
  });
  return os;
}

}  // namespace mlx::core
