#pragma once
// Group-wise quantisation on raw row-major buffers, bit-compatible with the packed weights mlx writes.
// A row of K values is stored as K*bits/32 uint32 words forming one little-endian bit stream: element i
// occupies stream bits [i*bits, (i+1)*bits), stream bit t is bit t%32 of word t/32. For 2, 4 and 8 bits this
// is the same as "element j of a word at bits [j*bits, (j+1)*bits)".
#include <cstdint>
#include <optional>

namespace mlx::core::kernels {

enum class QuantMode { affine, mxfp4, mxfp8, nvfp4 };

// Packs `count` codes of `bits` bits each (count*bits a multiple of 32) into words.
void packBits(const uint8_t* codes, int64_t count, int bits, uint32_t* words);
void unpackBits(const uint32_t* words, int64_t count, int bits, uint8_t* codes);

// Affine: w = scale * q + bias per group of `groupSize` consecutive elements of a row.
void affineQuantize(const float* w, int64_t rows, int64_t K, int groupSize, int bits, uint32_t* packed, float* scales,
                    float* biases);

// Micro-scaled float formats.
float decodeE2M1(uint8_t nibble);
uint8_t encodeE2M1(float x);
float decodeE4M3(uint8_t byte);
uint8_t encodeE4M3(float x);
float decodeE8M0(uint8_t byte);

// The fp modes have fixed element widths and group sizes: mxfp4 4 bits / 32, mxfp8 8 bits / 32, nvfp4 4 bits / 16.
int fpBits(QuantMode mode);
int fpGroupSize(QuantMode mode);
void fpQuantize(QuantMode mode, const float* w, int64_t rows, int64_t K, std::optional<float> globalScale,
                uint32_t* packed, uint8_t* scales);
void fpDequantize(QuantMode mode, const uint32_t* packed, const uint8_t* scales, int64_t rows, int64_t K,
                  std::optional<float> globalScale, float* out);

// Which code computes affineDequantize and affineMatVecTransposed: the best this processor runs, or one in
// particular (to test that every vector code gives the portable code's bits, or a model's text would depend on
// the machine).
enum class VectorCode { best, portable, avx2, avx512 };
bool vectorCodeRuns(VectorCode code);

// Affine: w = scale * q + bias per group (the inverse of affineQuantize).
void affineDequantize(const uint32_t* packed, const float* scales, const float* biases, int64_t rows, int64_t K,
                      int groupSize, int bits, float* out, VectorCode code = VectorCode::best);

// out[M, N] = x[M, K] · dequant(w)ᵀ for an affine w packed [N, K]; reads the packed words directly, so it suits
// few rows of x (decoding), where dequantising the whole matrix would cost more than the product.
void affineMatVecTransposed(const float* x, int64_t M, int64_t K, const uint32_t* packed, const float* scales,
                            const float* biases, int64_t N, int groupSize, int bits, float* out,
                            VectorCode code = VectorCode::best);

}  // namespace mlx::core::kernels
