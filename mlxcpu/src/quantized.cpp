// Group-wise quantisation: quantize, dequantize and quantized_matmul in the packed layouts mlx writes.
#include <algorithm>
#include <stdexcept>

#include "Internal.h"
#include "kernels/Gemm.h"
#include "kernels/Quantize.h"
#include "mlx/ops.h"

namespace mlx::core {

namespace {

using kernels::QuantMode;

// The resolved mode, values per group and bits per value that every check and kernel call below
// reads.
struct QuantSpec {
  QuantMode mode;
  int groupSize;
  int bits;
};

// Fixes group size and bits for each mode. The fp modes have fixed values and only accept matching
// explicit arguments, so mode "nvfp4" with group_size 32 throws. Affine takes the caller's values,
// defaulting to 64 and 4. Any other mode string throws before either check runs.
QuantSpec resolveSpec(const char* op, const std::string& mode, std::optional<int> groupSize, std::optional<int> bits) {
  QuantSpec s{QuantMode::affine, 64, 4};
  if (mode == "mxfp4")
    s = {QuantMode::mxfp4, 32, 4};
  else if (mode == "mxfp8")
    s = {QuantMode::mxfp8, 32, 8};
  else if (mode == "nvfp4")
    s = {QuantMode::nvfp4, 16, 4};
  else if (mode != "affine")
    throw std::invalid_argument(std::string("[") + op + "] Invalid quantization mode '" + mode + "'.");
  if (s.mode == QuantMode::affine) {
    s.groupSize = groupSize.value_or(64);
    s.bits = bits.value_or(4);
    if (s.groupSize != 32 && s.groupSize != 64 && s.groupSize != 128) {
      throw std::invalid_argument(std::string("[") + op + "] The requested group size " + std::to_string(s.groupSize) +
                                  " is not supported. The supported group sizes are 32, 64 and 128.");
    }
    // Affine accepts 2 to 8 bits except 7.
    if (s.bits < 2 || s.bits > 8 || s.bits == 7) {
      throw std::invalid_argument(std::string("[") + op + "] The requested number of bits " + std::to_string(s.bits) +
                                  " is not supported. The supported bits are 2, 3, 4, 5, 6 and 8.");
    }
  } else if (groupSize.value_or(s.groupSize) != s.groupSize || bits.value_or(s.bits) != s.bits) {
    throw std::invalid_argument(std::string("[") + op + "] Mode '" + mode + "' requires group size " +
                                std::to_string(s.groupSize) + " and " + std::to_string(s.bits) + " bits, got " +
                                std::to_string(groupSize.value_or(s.groupSize)) + " and " +
                                std::to_string(bits.value_or(s.bits)) + ".");
  }
  return s;
}

// A global scale is optional and is rejected outside nvfp4. Only its element count is checked, so
// a [1, 1] array passes as a scalar.
void checkGlobalScale(const char* op, const QuantSpec& quant, const std::optional<array>& globalScale) {
  if (!globalScale) return;
  if (quant.mode != QuantMode::nvfp4)
    throw std::invalid_argument(std::string("[") + op + "] A global scale is only supported in mode 'nvfp4'.");
  if (globalScale->size() != 1) {
    throw std::invalid_argument(std::string("[") + op + "] The global scale must be a scalar, got shape " +
                                detail::shapeString(globalScale->shape()) + ".");
  }
}

// Converts the scale to float32 and reads its single value; an absent scale stays nullopt, which
// the fp kernels take as no global scale.
std::optional<float> globalScaleOf(const std::optional<array>& globalScale) {
  if (!globalScale) return std::nullopt;
  return astype(*globalScale, float32).item<float>();
}

// The kernels index by plain row and column offsets, so every input they read goes through here to
// become float32 and row-contiguous.
array float32Rows(const array& a) { return detail::rowContiguous(detail::asFloat32(a)); }

// Copies the shape of `a` with its last axis replaced; used for the widths of words, groups and
// unpacked rows.
Shape withLast(const array& a, int last) {
  Shape s = a.shape();
  s.back() = last;
  return s;
}

// The packed matrix, its scales and biases, checked against each other, as the kernels read them.
struct Packed {
  QuantSpec quant;
  array words = array(0u);
  array scales = array(0.f);  // float32 (affine) or uint8 (fp modes)
  std::optional<array> biases;
  int64_t rows = 0, rowLength = 0;  // unpacked geometry of one matrix: [rows, rowLength]
  int64_t matrices = 1;

  // Each row of rowLength values fills rowLength * bits / 32 words, and `row` counts across all
  // stacked matrices. With rowLength 4096 and 4 bits a row is 512 words, so row 3 starts at word
  // 1536.
  const uint32_t* wordsAt(int64_t row) const { return words.data<uint32_t>() + row * rowLength * quant.bits / 32; }
  int64_t groupsPerRow() const { return rowLength / quant.groupSize; }

  // Dequantises `count` rows starting at `row` (counted across all matrices) into out.
  void dequantizeRows(int64_t row, int64_t count, float* out) const {
    // Index of the row's first group in scales and biases, which hold groupsPerRow entries per
    // row. The fp path passes no global scale; dequantize calls the kernel itself when one is
    // given.
    const int64_t g = groupsPerRow() * row;
    if (quant.mode == QuantMode::affine)
      kernels::affineDequantize(wordsAt(row), scales.data<float>() + g, biases->data<float>() + g, count, rowLength,
                                quant.groupSize, quant.bits, out);
    else
      kernels::fpDequantize(quant.mode, wordsAt(row), scales.data<uint8_t>() + g, count, rowLength, std::nullopt, out);
  }
};

// Derives the unpacked geometry from the packed shape alone, so it can run when the op is built. A
// [1024, 512] uint32 matrix with 4 bits gives 1024 rows of 4096 values; with group size 64 the
// scales (and biases) must be [1024, 64].
Packed checkedPacked(const char* op, const array& w, const array& scales, const std::optional<array>& biases,
                     const QuantSpec& quant) {
  if (w.dtype() != uint32 || w.ndim() < 2) {
    throw std::invalid_argument(std::string("[") + op +
                                "] The packed matrix must be uint32 with at least 2 dimensions, got " +
                                detail::dtypeName(w.dtype()) + " " + detail::shapeString(w.shape()) + ".");
  }
  // Only the spec and geometry are set here; the data arrays stay placeholders until loadedPacked
  // runs inside the lazy computation.
  Packed p;
  p.quant = quant;
  p.rowLength = int64_t(w.shape(-1)) * 32 / quant.bits;
  p.rows = w.shape(-2);
  // Leading axes are flattened into a matrix count; the max keeps a zero-sized matrix from
  // dividing by zero.
  p.matrices = int64_t(w.size()) / std::max<int64_t>(1, p.rows * w.shape(-1));
  if (p.rowLength % quant.groupSize != 0) {
    throw std::invalid_argument(std::string("[") + op + "] Rows of " + std::to_string(p.rowLength) +
                                " values do not divide into groups of " + std::to_string(quant.groupSize) + ".");
  }
  const Shape expected = withLast(w, int(p.rowLength / quant.groupSize));
  if (scales.shape() != expected || (biases && biases->shape() != expected)) {
    throw std::invalid_argument(std::string("[") + op + "] Scales" + (biases ? " and biases" : "") +
                                " must have shape " + detail::shapeString(expected) + " for packed matrix " +
                                detail::shapeString(w.shape()) + " with group size " + std::to_string(quant.groupSize) +
                                " and " + std::to_string(quant.bits) + " bits, got " +
                                detail::shapeString(scales.shape()) +
                                (biases ? " and " + detail::shapeString(biases->shape()) : std::string()) + ".");
  }
  // Affine needs biases. The fp modes take none and need uint8 scales, which is what fpDequantize
  // reads.
  if (quant.mode == QuantMode::affine) {
    if (!biases) throw std::invalid_argument(std::string("[") + op + "] Biases are required in mode 'affine'.");
  } else {
    if (biases) throw std::invalid_argument(std::string("[") + op + "] Biases are not used by the fp modes.");
    if (scales.dtype() != uint8)
      throw std::invalid_argument(std::string("[") + op + "] The fp modes need uint8 scales, got " +
                                  detail::dtypeName(scales.dtype()) + ".");
  }
  return p;
}

// The geometry checked when the op was built, with the evaluated data the kernels read.
Packed loadedPacked(Packed p, const array& w, const array& scales, const std::optional<array>& biases) {
  // dequantizeRows reads affine scales and biases as float; fp scales stay uint8 and only need to
  // be row-contiguous.
  if (p.quant.mode == QuantMode::affine) {
    p.scales = float32Rows(scales);
    p.biases = float32Rows(*biases);
  } else {
    p.scales = detail::rowContiguous(scales);
  }
  p.words = detail::rowContiguous(w);
  return p;
}

// The packed inputs of an op as handed to lazy: w, scales, then biases when given.
detail::NodeInputs packedInputs(const array& w, const array& scales, const std::optional<array>& biases) {
  // The lazy callbacks index their inputs by this order, so w, scales and biases sit at 0, 1, 2,
  // shifted by one in quantized_matmul, where x goes first.
  detail::NodeInputs inputs{w, scales};
  if (biases) inputs.push_back(*biases);
  return inputs;
}

}  // namespace

namespace {

// Leading axes are flattened into `rows` rows of K values, with K = 0 guarded. Each row packs into
// K * bits / 32 words, so K = 64 at 3 bits gives 6 words. Affine returns words, scales and biases;
// the fp modes return words and uint8 scales only.
std::vector<array> quantizeNow(const array& w, const QuantSpec& quant, std::optional<float> gscale) {
  const int64_t K = w.shape(-1), rows = int64_t(w.size()) / std::max<int64_t>(K, 1);
  const array x = float32Rows(w);
  array words = detail::newArray(withLast(w, int(K * quant.bits / 32)), uint32);
  const Shape groupShape = withLast(w, int(K / quant.groupSize));
  if (quant.mode == QuantMode::affine) {
    array scales = detail::newArray(groupShape, float32), biases = detail::newArray(groupShape, float32);
    kernels::affineQuantize(x.data<float>(), rows, K, quant.groupSize, quant.bits, words.data<uint32_t>(),
                            scales.data<float>(), biases.data<float>());
    // The kernel writes float32 scales and biases; they are cast back so they match the dtype
    // declared for the lazy outputs.
    if (w.dtype() != float32) {
      scales = astype(scales, w.dtype());
      biases = astype(biases, w.dtype());
    }
    return {words, scales, biases};
  }
  array scales = detail::newArray(groupShape, uint8);
  kernels::fpQuantize(quant.mode, x.data<float>(), rows, K, gscale, words.data<uint32_t>(), scales.data<uint8_t>());
  return {words, scales};
}

}  // namespace

std::vector<array> quantize(const array& w, std::optional<int> group_size, std::optional<int> bits,
                            const std::string& mode, const std::optional<array>& global_scale, StreamOrDevice) {
  const QuantSpec quant = resolveSpec("quantize", mode, group_size, bits);
  if (!issubdtype(w.dtype(), floating))
    throw std::invalid_argument("[quantize] Only floating point matrices can be quantized, got " +
                                detail::dtypeName(w.dtype()) + ".");
  if (w.ndim() < 2 || w.shape(-1) % quant.groupSize != 0) {
    throw std::invalid_argument(
        "[quantize] The matrix must have at least 2 dimensions and a last dimension divisible by "
        "the group size " +
        std::to_string(quant.groupSize) + ", got " + detail::shapeString(w.shape()) + ".");
  }
  checkGlobalScale("quantize", quant, global_scale);
  const int64_t K = w.shape(-1);
  const Shape groupShape = withLast(w, int(K / quant.groupSize));
  // The input is w, then the global scale when given; the compute lambda finds the scale by the
  // input count.
  detail::NodeInputs inputs{w};
  if (global_scale) inputs.push_back(*global_scale);
  // The outputs come from one computation: whichever is evaluated first computes them all.
  auto results = std::make_shared<std::vector<array>>();
  // Builds the callback for output `which` (0 words, 1 scales, 2 biases). Each callback shares the
  // same results vector, so no output recomputes the others.
  auto compute = [quant, results](size_t which) {
    return [quant, results, which](detail::NodeInputs& in) {
      // An empty vector means no output has been evaluated yet; the first one to run fills all of
      // them.
      if (results->empty()) *results = quantizeNow(in[0], quant, globalScaleOf(in.size() > 1 ? std::optional<array>(in[1]) : std::nullopt));
      return (*results)[which];
    };
  };
  // The output dtypes declared here must match what quantizeNow returns: uint32 words, and scales
  // in w's dtype (affine) or uint8 (fp).
  std::vector<array> out{detail::lazy("quantize", withLast(w, int(K * quant.bits / 32)), uint32, inputs, compute(0))};
  if (quant.mode == QuantMode::affine) {
    out.push_back(detail::lazy("quantize", groupShape, w.dtype(), inputs, compute(1)));
    out.push_back(detail::lazy("quantize", groupShape, w.dtype(), inputs, compute(2)));
  } else {
    out.push_back(detail::lazy("quantize", groupShape, uint8, inputs, compute(1)));
  }
  return out;
}

array dequantize(const array& w, const array& scales, const std::optional<array>& biases, std::optional<int> group_size,
                 std::optional<int> bits, const std::string& mode, const std::optional<array>& global_scale,
                 std::optional<Dtype> dtype, StreamOrDevice) {
  const QuantSpec quant = resolveSpec("dequantize", mode, group_size, bits);
  const Packed checked = checkedPacked("dequantize", w, scales, biases, quant);
  checkGlobalScale("dequantize", quant, global_scale);
  // An explicit dtype wins. Otherwise affine uses the promoted scale and bias type, and the fp
  // modes, whose scales are uint8, default to bfloat16.
  Dtype outType = bfloat16;
  if (dtype)
    outType = *dtype;
  else if (quant.mode == QuantMode::affine)
    outType = promote_types(scales.dtype(), biases->dtype());
  if (!issubdtype(outType, floating))
    throw std::invalid_argument("[dequantize] The output type must be floating point, got " +
                                detail::dtypeName(outType) + ".");
  detail::NodeInputs inputs = packedInputs(w, scales, biases);
  // Flags rather than counts locate the inputs: biases at 2 when present, and the global scale
  // always last since it is pushed after them.
  const bool hasBiases = biases.has_value(), hasGlobalScale = global_scale.has_value();
  if (hasGlobalScale) inputs.push_back(*global_scale);
  return detail::lazy("dequantize", withLast(w, int(checked.rowLength)), outType, std::move(inputs),
                      [checked, quant, outType, hasBiases, hasGlobalScale](detail::NodeInputs& in) {
    const std::optional<array> b = hasBiases ? std::optional<array>(in[2]) : std::nullopt;
    const Packed p = loadedPacked(checked, in[0], in[1], b);
    const std::optional<float> gscale = globalScaleOf(hasGlobalScale ? std::optional<array>(in.back()) : std::nullopt);
    array out = detail::newArray(withLast(in[0], int(p.rowLength)), float32);
    const int64_t rows = p.matrices * p.rows;
    // dequantizeRows never applies a global scale, so an fp mode with one calls the kernel
    // directly over every row.
    if (quant.mode == QuantMode::affine || !gscale)
      p.dequantizeRows(0, rows, out.data<float>());
    else
      kernels::fpDequantize(quant.mode, p.wordsAt(0), p.scales.data<uint8_t>(), rows, p.rowLength, gscale,
                            out.data<float>());
    return outType == float32 ? out : astype(out, outType);
  });
}

namespace {

// With transpose the packed rows are output columns (x times w transposed): a 1024-row matrix of
// 4096 values gives K = 4096 and N = 1024. Without it they are the K axis and N = rowLength. Each
// batch item multiplies an M×K slice of x by one packed matrix chosen in wMatrices.
array quantizedMatmulNow(const array& x, const array& w, const Packed& p, const QuantSpec& quant, bool transpose,
                         Dtype outType) {
  const int64_t K = transpose ? p.rowLength : p.rows, N = transpose ? p.rows : p.rowLength;
  // Batches: a 2-D packed matrix is shared by every row of x; otherwise batch axes broadcast.
  Shape outShape;
  int64_t M = 0;
  std::vector<int64_t> xOffsets, wMatrices;
  array xs = float32Rows(x);
  // A 2-D packed matrix is one batch: every leading axis of x folds into M rows, and a 1-D x gives
  // M = 1.
  if (w.ndim() == 2) {
    outShape = withLast(x, int(N));
    M = int64_t(x.size()) / std::max<int64_t>(K, 1);
    xOffsets = {0};
    wMatrices = {0};
  } else {
    const Shape xb(x.shape().begin(), x.shape().end() - 2), wb(w.shape().begin(), w.shape().end() - 2);
    const Shape batch = detail::broadcastShapes(xb, wb, "quantized_matmul");
    M = x.shape(-2);
    Shape xFull = batch;
    xFull.push_back(int(M));
    xFull.push_back(int(K));
    // x is broadcast to the full batch and copied contiguous, so batch item i always starts at i *
    // M * K.
    xs = float32Rows(broadcast_to(xs, xFull));
    outShape = batch;
    outShape.push_back(int(M));
    outShape.push_back(int(N));
    // Matrix index of w for every batch item.
    const Strides wsOwn = detail::rowMajorStrides(wb), bs = detail::rowMajorStrides(batch);
    Strides ws(batch.size(), 0);
    for (size_t d = 0, pad = batch.size() - wb.size(); d < wb.size(); ++d)
      if (wb[d] != 1) ws[pad + d] = wsOwn[d];
    const size_t count = detail::shapeSize(batch);
    for (size_t i = 0; i < count; ++i) {
      int64_t rem = int64_t(i), wi = 0;
      for (size_t d = 0; d < batch.size(); ++d) {
        const int64_t idx = bs[d] ? rem / bs[d] : 0;
        rem -= idx * bs[d];
        wi += idx * ws[d];
      }
      xOffsets.push_back(int64_t(i) * M * K);
      wMatrices.push_back(wi);
    }
  }

  array out = detail::newArray(outShape, float32);
  float* o = out.data<float>();
  // An empty inner dimension makes a zero product; the loop below skips it, so the zeros are
  // written here.
  if (K == 0) std::fill(o, o + out.size(), 0.f);
  // Weights are dequantised in blocks of about 1M floats, so rowLength 4096 gives 256 rows per
  // block; at least one row is taken even for very long rows.
  const int64_t rowLength = p.rowLength, blockRows = std::max<int64_t>(1, (int64_t(1) << 20) / rowLength);
  // Dequantised weight rows, from the buffer cache: a fresh block of this size would be fresh pages, faulted in
  // again on every call.
  std::optional<array> buffer;
  for (size_t bi = 0; bi < xOffsets.size(); ++bi) {
    const float* xb = xs.data<float>() + xOffsets[bi];
    float* ob = o + int64_t(bi) * M * N;
    const int64_t base = wMatrices[bi] * p.rows;  // first row of this matrix across all matrices
    if (M == 0 || N == 0 || K == 0) continue;
    // For affine with transpose and at most 8 rows of x, a matrix-vector kernel reads the packed
    // words, scales and biases directly, with no dequantised rows.
    if (quant.mode == QuantMode::affine && transpose && M <= 8) {
      const int64_t g = base * p.groupsPerRow();
      kernels::affineMatVecTransposed(xb, M, K, p.wordsAt(base), p.scales.data<float>() + g,
                                      p.biases->data<float>() + g, N, quant.groupSize, quant.bits, ob);
      continue;
    }
    // Each block covers packed rows r0 to r0 + count of this batch's matrix.
    for (int64_t r0 = 0; r0 < p.rows; r0 += blockRows) {
      const int64_t count = std::min(blockRows, p.rows - r0);
      const auto make = [&](int64_t j0, int64_t j1, float* rows) { p.dequantizeRows(base + r0 + j0, j1 - j0, rows); };
      // gemmMadeRows gets a callback that dequantises any row range of the block on request; when
      // it returns true the block is complete, otherwise the buffer path below handles it.
      if (transpose && kernels::gemmMadeRows(M, count, K, {xb, K, false}, make, ob + r0, N)) continue;
      // Allocated once, at the largest block size, and reused for every block and batch item.
      if (!buffer) buffer = detail::newArray({int(std::min(blockRows, p.rows)), int(rowLength)}, float32);
      float* rows = buffer->data<float>();
      p.dequantizeRows(base + r0, count, rows);
      // With transpose a block gives output columns r0 onward, written at ob + r0 with stride N.
      // Without it a block is a slice of the K axis, multiplied by x's columns from r0 and summed
      // into ob: beta 0 on the first block clears it, and 1 afterwards accumulates.
      if (transpose)
        kernels::gemm(M, count, K, 1.f, {xb, K, false}, {rows, rowLength, true}, 0.f, ob + r0, N);
      else
        kernels::gemm(M, N, count, 1.f, {xb + r0, K, false}, {rows, rowLength, false}, r0 == 0 ? 0.f : 1.f, ob, N);
    }
  }
  return outType == float32 ? out : astype(out, outType);
}

}  // namespace

// Checks inputs and computes the output shape and dtype when the op is built; packed data is only
// read when the lazy node is evaluated.
array quantized_matmul(array x, array w, array scales, std::optional<array> biases, bool transpose,
                       std::optional<int> group_size, std::optional<int> bits, const std::string& mode,
                       StreamOrDevice) {
  const QuantSpec quant = resolveSpec("quantized_matmul", mode, group_size, bits);
  if (!issubdtype(x.dtype(), floating) || x.ndim() == 0) {
    throw std::invalid_argument(
        "[quantized_matmul] The input must be a floating point array with at least one "
        "dimension, got " +
        detail::dtypeName(x.dtype()) + " " + detail::shapeString(x.shape()) + ".");
  }
  const Packed checked = checkedPacked("quantized_matmul", w, scales, biases, quant);
  const int64_t K = transpose ? checked.rowLength : checked.rows, N = transpose ? checked.rows : checked.rowLength;
  if (x.shape(-1) != K) {
    throw std::invalid_argument("[quantized_matmul] The last dimension of the input " + detail::shapeString(x.shape()) +
                                " must be " + std::to_string(K) + " to multiply the packed matrix " +
                                detail::shapeString(w.shape()) + (transpose ? " (transposed)" : "") + ".");
  }
  // The fp modes keep x's dtype; affine also promotes with the scale and bias types.
  Dtype outType = x.dtype();
  if (quant.mode == QuantMode::affine)
    outType = promote_types(promote_types(x.dtype(), scales.dtype()), biases->dtype());
  Shape outShape;
  if (w.ndim() == 2) {
    outShape = withLast(x, int(N));
  } else {
    // A batched packed matrix broadcasts its leading axes against x's, so x needs a matrix axis of
    // its own.
    if (x.ndim() < 2)
      throw std::invalid_argument("[quantized_matmul] A batched packed matrix needs a batched input, got " +
                                  detail::shapeString(x.shape()) + ".");
    const Shape xb(x.shape().begin(), x.shape().end() - 2), wb(w.shape().begin(), w.shape().end() - 2);
    outShape = detail::broadcastShapes(xb, wb, "quantized_matmul");
    outShape.push_back(x.shape(-2));
    outShape.push_back(int(N));
  }
  detail::NodeInputs inputs = packedInputs(w, scales, biases);
  // x goes first, so w, scales and biases are found at 1, 2 and 3.
  inputs.insert(inputs.begin(), std::move(x));
  const bool hasBiases = biases.has_value();
  return detail::lazy("quantized_matmul", std::move(outShape), outType, std::move(inputs),
                      [checked, quant, transpose, outType, hasBiases](detail::NodeInputs& in) {
    const std::optional<array> b = hasBiases ? std::optional<array>(in[3]) : std::nullopt;
    return quantizedMatmulNow(in[0], in[1], loadedPacked(checked, in[1], in[2], b), quant, transpose, outType);
  });
}

}  // namespace mlx::core
