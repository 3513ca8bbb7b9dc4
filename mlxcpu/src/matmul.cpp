// Matrix products: matmul and addmm over sgemm. Operands are read in place when their last two axes form a
// (possibly transposed) BLAS matrix, so a weight passed as transpose(W) costs no copy; half-precision operands
// use the float32 copy cached on their storage.
#include <sstream>
#include <stdexcept>

#include "Internal.h"
#include "kernels/Gemm.h"
#include "kernels/Offsets.h"
#include "mlx/ops.h"

namespace mlx::core {

namespace {

using detail::ArrayAccess;

// One operand of a batched product: a float32 array seen as [batch..., rows, cols].
struct Operand {
  array data = array(0.f);  // keeps the float32 storage alive
  Shape batchShape;
  Strides batchStrides;
  int64_t rows = 0, cols = 0;
  kernels::MatrixOperand matrix{nullptr, 0, false};
};

bool fitsBlas(int64_t rows, int64_t cols, int64_t rowStride, int64_t colStride, bool& transposed, int64_t& ld) {
  if ((cols == 1 || colStride == 1) && (rows == 1 || rowStride >= cols)) {
    transposed = false;
    ld = rows == 1 ? cols : rowStride;
    return true;
  }
  if ((rows == 1 || rowStride == 1) && (cols == 1 || colStride >= rows)) {
    transposed = true;
    ld = cols == 1 ? rows : colStride;
    return true;
  }
  return false;
}

// `shape`/`strides` describe the operand after the 1-D promotion of matmul (a unit axis inserted).
Operand makeOperand(const array& source, bool vectorAsRow) {
  Operand op;
  op.data = detail::asFloat32(source);
  auto geometry = [&](const array& f, Shape& shape, Strides& strides) {
    shape = f.shape();
    strides = f.strides();
    if (shape.size() == 1) {
      if (vectorAsRow) {
        shape = Shape{1, shape[0]};
        strides = Strides{0, strides[0]};
      } else {
        shape = Shape{shape[0], 1};
        strides = Strides{strides[0], 0};
      }
    }
  };
  Shape shape;
  Strides strides;
  geometry(op.data, shape, strides);
  const size_t nd = shape.size();
  op.rows = shape[nd - 2];
  op.cols = shape[nd - 1];
  bool transposed = false;
  int64_t ld = 0;
  if (!fitsBlas(op.rows, op.cols, strides[nd - 2], strides[nd - 1], transposed, ld)) {
    op.data = detail::rowContiguous(op.data);
    geometry(op.data, shape, strides);
    fitsBlas(op.rows, op.cols, strides[nd - 2], strides[nd - 1], transposed, ld);
  }
  op.batchShape = Shape(shape.begin(), shape.end() - 2);
  op.batchStrides = Strides(strides.begin(), strides.end() - 2);
  op.matrix = {op.data.data<float>(), ld, transposed};
  return op;
}

// Element offsets of every batch item of `op` broadcast to `batchShape`, in row-major batch order.
std::vector<int64_t> batchOffsets(const Operand& op, const Shape& batchShape) {
  const size_t nd = batchShape.size(), pad = nd - op.batchShape.size();
  Strides strides(nd, 0);
  for (size_t d = 0; d < op.batchShape.size(); ++d)
    if (op.batchShape[d] != 1) strides[pad + d] = op.batchStrides[d];
  return kernels::elementOffsets(batchShape, strides);
}

struct Product {
  Operand a, b;
  Shape batchShape, outShape;
  Dtype dtype = float32;
};

// The checks mlx makes when a product is built, and the shape and dtype of its result.
struct ProductShape {
  Shape outShape;
  Dtype dtype = float32;
};

ProductShape checkProduct(const char* op, const array& a, const array& b) {
  if (a.ndim() == 0 || b.ndim() == 0) {
    std::ostringstream msg;
    msg << "[" << op << "] Got 0 dimension input. Inputs must have at least one dimension; shapes "
        << detail::shapeString(a.shape()) << " and " << detail::shapeString(b.shape()) << ".";
    throw std::invalid_argument(msg.str());
  }
  ProductShape r;
  r.dtype = promote_types(a.dtype(), b.dtype());
  if (!issubdtype(r.dtype, inexact) || r.dtype == complex64) {
    throw std::invalid_argument(std::string("[") + op + "] Only real floating point types are supported but " +
                                detail::dtypeName(a.dtype()) + " and " + detail::dtypeName(b.dtype()) +
                                " were provided which results in " + detail::dtypeName(r.dtype) + ".");
  }
  const int64_t aK = a.shape(-1), bK = b.ndim() == 1 ? b.shape(0) : b.shape(-2);
  if (aK != bK) {
    throw std::invalid_argument(std::string("[") + op + "] Last dimension of first input with shape " +
                                detail::shapeString(a.shape()) + " must match second to last dimension of" +
                                " second input with shape " + detail::shapeString(b.shape()) + ".");
  }
  auto batch = [](const array& x) { return x.ndim() > 2 ? Shape(x.shape().begin(), x.shape().end() - 2) : Shape{}; };
  r.outShape = detail::broadcastShapes(batch(a), batch(b), op);
  if (a.ndim() > 1) r.outShape.push_back(a.shape(-2));
  if (b.ndim() > 1) r.outShape.push_back(b.shape(-1));
  return r;
}

// The evaluated operands of a product checked when it was built.
Product prepare(const char* op, const array& a, const array& b, Dtype dtype) {
  Product p;
  p.dtype = dtype;
  p.a = makeOperand(a, true);
  p.b = makeOperand(b, false);
  p.batchShape = detail::broadcastShapes(p.a.batchShape, p.b.batchShape, op);
  p.outShape = p.batchShape;
  if (a.ndim() > 1) p.outShape.push_back(int(p.a.rows));
  if (b.ndim() > 1) p.outShape.push_back(int(p.b.cols));
  return p;
}

// out (float32, contiguous [batch..., M, N]) = alpha * a·b + beta * out.
void multiply(const Product& p, float alpha, float beta, float* out) {
  const int64_t M = p.a.rows, N = p.b.cols, K = p.a.cols;
  const auto aOff = batchOffsets(p.a, p.batchShape), bOff = batchOffsets(p.b, p.batchShape);
  const int64_t batch = int64_t(aOff.size());
  // A shared right operand and a left operand whose batches follow each other row by row make one tall product.
  bool stacked = batch > 1 && !p.a.matrix.transposed;
  for (int64_t i = 0; stacked && i < batch; ++i)
    stacked = bOff[size_t(i)] == bOff[0] && aOff[size_t(i)] == aOff[0] + i * M * p.a.matrix.ld;
  if (stacked || batch == 1) {
    kernels::MatrixOperand am = p.a.matrix, bm = p.b.matrix;
    am.data += aOff[0];
    bm.data += bOff[0];
    kernels::gemm(stacked ? batch * M : M, N, K, alpha, am, bm, beta, out, N);
    return;
  }
  kernels::gemmBatched(batch, M, N, K, alpha, p.a.matrix, aOff.data(), p.b.matrix, bOff.data(), beta, out, N, M * N);
}

array finish(array result, Dtype dtype) { return dtype == float32 ? result : astype(result, dtype); }

}  // namespace

array matmul(const array& a, const array& b, StreamOrDevice) {
  const ProductShape r = checkProduct("matmul", a, b);
  return detail::lazy("matmul", r.outShape, r.dtype, {a, b}, [dtype = r.dtype](detail::NodeInputs& in) {
    const Product p = prepare("matmul", in[0], in[1], dtype);
    array out = detail::newArray(p.outShape, float32);
    multiply(p, 1.f, 0.f, out.data<float>());
    return finish(out, p.dtype);
  });
}

array addmm(array c, array a, array b, const float& alpha, const float& beta, StreamOrDevice) {
  const ProductShape r = checkProduct("addmm", a, b);
  const Dtype dtype = promote_types(r.dtype, c.dtype());
  if (beta != 0.f && detail::broadcastShapes(c.shape(), r.outShape, "addmm") != r.outShape) {
    throw std::invalid_argument("[addmm] Cannot broadcast c with shape " + detail::shapeString(c.shape()) +
                                " to the product's shape " + detail::shapeString(r.outShape) + ".");
  }
  return detail::lazy("addmm", r.outShape, dtype, {std::move(c), std::move(a), std::move(b)},
                      [alpha, beta, dtype, productType = r.dtype](detail::NodeInputs& in) {
    const Product p = prepare("addmm", in[1], in[2], productType);
    array out = detail::newArray(p.outShape, float32);
    float* o = out.data<float>();
    if (beta != 0.f) {
      const array cf = detail::asFloat32(in[0]);
      const Strides cs = detail::broadcastStrides(cf, p.outShape), os = detail::rowMajorStrides(p.outShape);
      const float* src = cf.data<float>();
      detail::forEachRow<2>(p.outShape, {&os, &cs},
                            [&](const std::array<int64_t, 2>& off, int64_t n, const std::array<int64_t, 2>& inner) {
                              for (int64_t i = 0; i < n; ++i) o[off[0] + i * inner[0]] = src[off[1] + i * inner[1]];
                            });
    }
    multiply(p, alpha, beta, o);
    return finish(out, dtype);
  });
}

}  // namespace mlx::core
