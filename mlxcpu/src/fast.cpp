// Fused kernels: layer and RMS normalisation, rotary embedding, scaled dot-product attention. All compute in
// float32 and cast the result to the promoted input dtype.
#include "mlx/fast.h"

#include <cmath>
#include <stdexcept>

#include "Internal.h"
#include "kernels/Attention.h"
#include "kernels/Normalization.h"
#include "mlx/ops.h"

namespace mlx::core::fast {

namespace {

// Converts to float32 and then to row-contiguous layout, so a kernel can walk the data as flat
// rows whose length is the last dimension.
array float32Rows(const array& a) { return detail::rowContiguous(detail::asFloat32(a)); }

// When the requested type is already float32, the kernel's buffer is returned as it is and no cast
// is made.
array castTo(const array& out, Dtype dtype) { return dtype == float32 ? out : astype(out, dtype); }

// An absent optional passes. A present one must be 1-D and as long as x's last axis. For example,
// x of shape [2,5,8] needs a weight or bias of shape [8].
void checkFeatureVector(const char* op, const char* name, const std::optional<array>& v, const array& x) {
  if (v && (v->ndim() != 1 || v->shape(0) != x.shape(-1))) {
    throw std::invalid_argument(std::string("[") + op + "] " + name + " must have shape [" +
                                std::to_string(x.shape(-1)) + "] to match input " + detail::shapeString(x.shape()) +
                                ", got " + detail::shapeString(v->shape()) + ".");
  }
}

// The result type is x's dtype promoted with whichever of weight and bias are given, and it must
// be floating, so an integer x with no float weight is rejected. A 0-d input is refused because
// the normalisation runs over the last axis.
Dtype normOutput(const char* op, const array& x, const std::optional<array>& w, const std::optional<array>& b) {
  if (x.ndim() == 0) throw std::invalid_argument(std::string("[") + op + "] Input must have at least one dimension.");
  Dtype t = x.dtype();
  if (w) t = promote_types(t, w->dtype());
  if (b) t = promote_types(t, b->dtype());
  if (!issubdtype(t, floating))
    throw std::invalid_argument(std::string("[") + op + "] Received unsupported type " + detail::dtypeName(t) + ".");
  return t;
}

}  // namespace

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                 StreamOrDevice) {
  // All validation runs at call time, before the lazy node exists, so shape and type errors are
  // raised here rather than when the graph is evaluated.
  const Dtype dtype = normOutput("layer_norm", x, weight, bias);
  checkFeatureVector("layer_norm", "weight", weight, x);
  checkFeatureVector("layer_norm", "bias", bias, x);
  // Inputs are x, then weight if given, then bias if given. Their positions shift with what is
  // present, so the closure carries hasWeight and hasBias instead of relying on indices.
  detail::NodeInputs inputs{x};
  if (weight) inputs.push_back(*weight);
  if (bias) inputs.push_back(*bias);
  const bool hasWeight = weight.has_value(), hasBias = bias.has_value();
  return detail::lazy("layer_norm", x.shape(), dtype, std::move(inputs),
                      [dtype, eps, hasWeight, hasBias](detail::NodeInputs& in) {
    const array xf = float32Rows(in[0]);
    const std::optional<array> wf = hasWeight ? std::optional<array>(float32Rows(in[1])) : std::nullopt;
    // Bias is read from the back because its index is 1 without a weight and 2 with one.
    const std::optional<array> bf = hasBias ? std::optional<array>(float32Rows(in.back())) : std::nullopt;
    array out = detail::newArray(xf.shape(), float32);
    // rows is the element count over the last axis. For example, [2,3,8] gives dim 8 and rows 6.
    // The dim == 0 guard avoids dividing by zero, and the kernel then gets zero rows.
    const int64_t dim = xf.shape(-1), rows = dim == 0 ? 0 : int64_t(xf.size()) / dim;
    kernels::layerNorm(xf.data<float>(), rows, dim, wf ? wf->data<float>() : nullptr,
                       bf ? bf->data<float>() : nullptr, eps, out.data<float>());
    // The kernel always writes float32; the cast restores the promoted dtype chosen by normOutput.
    return castTo(out, dtype);
  });
}

array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice) {
  const Dtype dtype = normOutput("rms_norm", x, weight, std::nullopt);
  checkFeatureVector("rms_norm", "weight", weight, x);
  detail::NodeInputs inputs{x};
  if (weight) inputs.push_back(*weight);
  return detail::lazy("rms_norm", x.shape(), dtype, std::move(inputs), [dtype, eps](detail::NodeInputs& in) {
    const array xf = float32Rows(in[0]);
    // rms_norm has a single optional input, so the input count alone tells whether a weight was
    // supplied.
    const std::optional<array> wf = in.size() > 1 ? std::optional<array>(float32Rows(in[1])) : std::nullopt;
    array out = detail::newArray(xf.shape(), float32);
    const int64_t dim = xf.shape(-1), rows = dim == 0 ? 0 : int64_t(xf.size()) / dim;
    kernels::rmsNorm(xf.data<float>(), rows, dim, wf ? wf->data<float>() : nullptr, eps, out.data<float>());
    return castTo(out, dtype);
  });
}

namespace {

// ropeImpl treats axis 0 as batch, axis -2 as position and axis -1 as features, hence the rank of
// at least 3. Rotation works on pairs of features, so dims must be even and must fit in the last
// axis. freqs, when given, needs one entry per pair.
void checkRope(const array& x, int dims, std::optional<float> base, const std::optional<array>& freqs) {
  if (x.ndim() < 3)
    throw std::invalid_argument("[rope] Input must have at least 3 dimensions, got " + detail::shapeString(x.shape()) +
                                ".");
  if (dims <= 0 || dims % 2 != 0 || dims > x.shape(-1)) {
    throw std::invalid_argument("[rope] dims must be even, positive and at most the last dimension of " +
                                detail::shapeString(x.shape()) + ", got " + std::to_string(dims) + ".");
  }
  if (base.has_value() == freqs.has_value())
    throw std::invalid_argument("[rope] Exactly one of base or freqs must be given.");
  if (freqs && (freqs->ndim() != 1 || freqs->shape(0) != dims / 2)) {
    throw std::invalid_argument("[rope] freqs must have shape [" + std::to_string(dims / 2) + "], got " +
                                detail::shapeString(freqs->shape()) + ".");
  }
}

// offsets: one position offset per batch item (size 1 = shared).
array ropeImpl(const array& x, int dims, bool traditional, std::optional<float> base, float scale,
               const std::vector<int64_t>& offsets, const std::optional<array>& freqs) {
  // Each pair i rotates at inverseFreq[i]: 1/freqs[i] when freqs is given, otherwise
  // base^(-2i/dims). For example, dims 4 and base 10000 give 1 and 0.01.
  const int half = dims / 2;
  std::vector<float> inverseFreq(static_cast<size_t>(half));
  if (freqs) {
    const array f = float32Rows(*freqs);
    for (int i = 0; i < half; ++i) inverseFreq[size_t(i)] = 1.f / f.data<float>()[i];
  } else {
    for (int i = 0; i < half; ++i) inverseFreq[size_t(i)] = std::pow(*base, -2.f * float(i) / float(dims));
  }
  // perBatch is the number of L×D blocks in one batch item, which is the product of the axes
  // between 0 and -2. For example, x of [2,4,3,8] has 192 elements, so 192/2/24 = 4. The max
  // guards keep empty axes from dividing by zero.
  const int64_t D = x.shape(-1), L = x.shape(-2), B = x.shape(0);
  const int64_t perBatch = int64_t(x.size()) / std::max<int64_t>(B, 1) / std::max<int64_t>(L * D, 1);
  const array xf = float32Rows(x);
  array out = detail::newArray(x.shape(), float32);
  const float* in = xf.data<float>();
  float* o = out.data<float>();
  // Each row is one length-D feature vector and depends on no other row, so rows can be split
  // across parallelFor ranges. The lambda captures the buffers above by reference.
  const int64_t rows = int64_t(x.size()) / std::max<int64_t>(D, 1);
  detail::parallelFor(rows, 64, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      // Rows are row-major with L just above D, so the position is r mod L and the batch is r / L
      // / perBatch. For [2,4,3,8], row 13 gives pos 1 and b = 13/3/4 = 1.
      const int64_t pos = r % L, b = r / L / std::max<int64_t>(perBatch, 1);
      // A single offset is shared by all batch items; otherwise each item uses its own. The
      // absolute position is multiplied by scale.
      const float p = float(offsets[offsets.size() == 1 ? 0 : size_t(b)] + pos) * scale;
      const float* xr = in + r * D;
      float* yr = o + r * D;
      // Features past dims are copied through unrotated.
      for (int64_t i = dims; i < D; ++i) yr[i] = xr[i];
      for (int i = 0; i < half; ++i) {
        const float theta = p * inverseFreq[size_t(i)], c = std::cos(theta), s = std::sin(theta);
        // Traditional layout pairs adjacent features (2i, 2i+1); otherwise feature i pairs with
        // i+half. With dims 8 and i=1, that is (2,3) versus (1,5).
        const int64_t i0 = traditional ? 2 * i : i, i1 = traditional ? 2 * i + 1 : i + half;
        const float a = xr[i0], bv = xr[i1];
        // This is a 2-D rotation of the pair (a, bv) by theta; both outputs are read from xr
        // before either is written, so in and out never alias.
        yr[i0] = a * c - bv * s;
        yr[i1] = a * s + bv * c;
      }
    }
  });
  return castTo(out, x.dtype());
}

}  // namespace

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs, StreamOrDevice s) {
  // The scalar offset becomes a 0-d array, and the array overload does all the checks and the
  // work.
  return rope(x, dims, traditional, base, scale, array(offset), freqs, s);
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs, StreamOrDevice) {
  checkRope(x, dims, base, freqs);
  // The offset must be an integer scalar, or a 1-D vector whose length is 1 or the batch size
  // x.shape(0). For example, x of [2,...] accepts offset lengths 1 or 2.
  if (!issubdtype(offset.dtype(), integer) || offset.ndim() > 1 ||
      (offset.ndim() == 1 && x.ndim() > 0 && offset.shape(0) != x.shape(0) && offset.shape(0) != 1)) {
    throw std::invalid_argument(
        "[rope] offset must be an integer scalar or a vector with one entry per batch item, got " +
        detail::shapeString(offset.shape()) + " of " + detail::dtypeName(offset.dtype()) + ".");
  }
  // Inputs are x and offset, with freqs at index 2 when given; the closure detects it by the input
  // count.
  detail::NodeInputs inputs{x, offset};
  if (freqs) inputs.push_back(*freqs);
  return detail::lazy("rope", x.shape(), x.dtype(), std::move(inputs),
                      [dims, traditional, base, scale](detail::NodeInputs& in) {
    // The offset is widened to int64 and flattened into a vector. A 0-d offset yields one element,
    // which ropeImpl treats as shared.
    const array o = detail::rowContiguous(astype(in[1], int64));
    std::vector<int64_t> offsets(o.data<int64_t>(), o.data<int64_t>() + o.size());
    // freqs is passed in its own dtype; ropeImpl converts it to float32 itself.
    const std::optional<array> f = in.size() > 2 ? std::optional<array>(in[2]) : std::nullopt;
    return ropeImpl(in[0], dims, traditional, base, scale, offsets, f);
  });
}

namespace {

// float32 rank-4 operand whose rows the attention kernel can hand to sgemm as they are.
array attentionOperand(const array& a, kernels::Tensor4& t) {
  // The kernel gets a pointer plus four strides. Data is copied only if the innermost axis is not
  // unit-stride, or if rows along axis 2 would overlap (a stride smaller than the row length). The
  // returned array owns the memory t.data points into, so the caller must keep it alive during the
  // kernel call.
  array f = detail::asFloat32(a);
  const bool usable = (f.shape(3) == 1 || f.strides(3) == 1) && (f.shape(2) == 1 || f.strides(2) >= f.shape(3));
  if (!usable) f = detail::rowContiguous(f);
  t.data = f.data<float>();
  for (int d = 0; d < 4; ++d) t.strides[d] = f.strides(d);
  return f;
}

}  // namespace

array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, const float scale,
                                   const std::string& mask_mode, std::optional<array> mask_arr,
                                   const std::optional<array>& sinks, StreamOrDevice) {
  // The shape suffix is built only when an error is actually thrown.
  const auto shapes = [&] {
    return " (queries " + detail::shapeString(queries.shape()) + ", keys " + detail::shapeString(keys.shape()) +
           ", values " + detail::shapeString(values.shape()) + ")";
  };
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4)
    throw std::invalid_argument("[scaled_dot_product_attention] queries, keys and values must be rank 4" + shapes() +
                                ".");
  // Values may have a head size Dv different from the query/key size D. The output takes Dv.
  const int64_t B = queries.shape(0), Hq = queries.shape(1), Lq = queries.shape(2), D = queries.shape(3);
  const int64_t Hkv = keys.shape(1), Lk = keys.shape(2), Dv = values.shape(3);
  if (keys.shape(0) != B || values.shape(0) != B || keys.shape(3) != D || values.shape(1) != Hkv ||
      values.shape(2) != Lk) {
    throw std::invalid_argument(
        "[scaled_dot_product_attention] Batch sizes, head dimensions of queries and keys, and key/value "
        "heads and lengths must match" +
        shapes() + ".");
  }
  // Hkv == 0 is tested first so the modulo never divides by zero. Query heads must group evenly
  // over key/value heads, for example 8 over 2.
  if (Hkv == 0 || Hq % Hkv != 0) {
    throw std::invalid_argument(
        "[scaled_dot_product_attention] The number of query heads must be a multiple of the number of key/value "
        "heads" +
        shapes() + ".");
  }
  const Dtype dtype = promote_types(promote_types(queries.dtype(), keys.dtype()), values.dtype());
  if (!issubdtype(dtype, floating)) {
    throw std::invalid_argument("[scaled_dot_product_attention] Received unsupported type " + detail::dtypeName(dtype) +
                                ".");
  }
  // Both "" and "array" mean no implicit mask, and an array mask may still be given. "causal"
  // forbids an explicit mask as well.
  bool causal = false;
  if (mask_mode == "causal") {
    if (mask_arr)
      throw std::invalid_argument("[scaled_dot_product_attention] Do not pass a mask array with mask_mode \"causal\".");
    causal = true;
  } else if (!mask_mode.empty() && mask_mode != "array") {
    throw std::invalid_argument("[scaled_dot_product_attention] Invalid mask_mode \"" + mask_mode +
                                "\"; expected \"\", \"array\" or \"causal\".");
  }

  // full is the score shape [B,Hq,Lq,Lk]. Requiring the broadcast result to equal full means the
  // mask may only expand size-1 or missing axes, never enlarge the scores. For example, [Lq,Lk]
  // and [1,1,Lq,Lk] are accepted.
  const Shape full{int(B), int(Hq), int(Lq), int(Lk)};
  if (mask_arr) {
    if (mask_arr->ndim() > 4 ||
        detail::broadcastShapes(mask_arr->shape(), full, "scaled_dot_product_attention") != full) {
      throw std::invalid_argument("[scaled_dot_product_attention] Mask with shape " +
                                  detail::shapeString(mask_arr->shape()) + " cannot be broadcast to " +
                                  detail::shapeString(full) + ".");
    }
    // Bool masks are always accepted. Other masks must not widen the output type, so a float32
    // mask with float16 inputs is rejected.
    if (mask_arr->dtype() != bool_ && promote_types(mask_arr->dtype(), dtype) != dtype) {
      throw std::invalid_argument("[scaled_dot_product_attention] Mask type " + detail::dtypeName(mask_arr->dtype()) +
                                  " must promote to the output type " + detail::dtypeName(dtype) + ".");
    }
  }
  // Sinks hold one value per query head.
  if (sinks && (sinks->ndim() != 1 || sinks->shape(0) != Hq)) {
    throw std::invalid_argument("[scaled_dot_product_attention] sinks must have shape [" + std::to_string(Hq) +
                                "], got " + detail::shapeString(sinks->shape()) + ".");
  }

  // Inputs are q, k, v, then the mask at index 3 if given, then sinks last.
  detail::NodeInputs inputs{queries, keys, values};
  const bool hasMask = mask_arr.has_value(), hasSinks = sinks.has_value();
  if (hasMask) inputs.push_back(*mask_arr);
  if (hasSinks) inputs.push_back(*sinks);
  const kernels::AttentionShape shape{B, Hq, Hkv, Lq, Lk, D, Dv};
  return detail::lazy("scaled_dot_product_attention", Shape{int(B), int(Hq), int(Lq), int(Dv)}, dtype,
                      std::move(inputs),
                      [shape, full, scale, causal, hasMask, hasSinks, dtype](detail::NodeInputs& in) {
    kernels::AttentionMask mask;
    // maskData owns the buffer that mask's raw pointers refer to, so it must stay alive until the
    // kernel returns. It starts as a placeholder scalar.
    array maskData = array(0.f);
    if (hasMask) {
      // A bool mask is handed over as bytes through keep. Any other mask is converted to float32
      // and used as additive scores.
      if (in[3].dtype() == bool_) {
        maskData = in[3];
        mask.keep = reinterpret_cast<const uint8_t*>(maskData.data<bool>());
      } else {
        maskData = detail::asFloat32(in[3]);
        mask.additive = maskData.data<float>();
      }
      // The mask's strides are expressed at the full score shape, so the kernel can index it per
      // batch, head, query and key without expanding it.
      const Strides ms = detail::broadcastStrides(maskData, full);
      for (int d = 0; d < 4; ++d) mask.strides[d] = ms[size_t(d)];
    }
    std::optional<array> sinkData;
    // Sinks sit at index 3 or 4 depending on whether a mask is present, so they are taken from the
    // back.
    if (hasSinks) sinkData = float32Rows(in.back());

    kernels::Tensor4 q{}, k{}, v{};
    // qf, kf and vf hold the converted buffers that q, k and v point into, and they live until the
    // end of the closure.
    const array qf = attentionOperand(in[0], q), kf = attentionOperand(in[1], k), vf = attentionOperand(in[2], v);
    array out = detail::newArray(Shape{int(shape.batch), int(shape.qHeads), int(shape.qLength), int(shape.valueDim)}, float32);
    kernels::attention(shape, q, k, v, scale, mask, causal, sinkData ? sinkData->data<float>() : nullptr,
                       out.data<float>());
    return castTo(out, dtype);
  });
}

}  // namespace mlx::core::fast
