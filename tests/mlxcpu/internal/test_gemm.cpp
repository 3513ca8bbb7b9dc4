// The sgemm wrapper's tiles against one sgemm call over the whole product, on every kernel of OpenBLAS this
// machine can run: a product split on the pool must give the bits an unsplit product gives (what an array
// library making one call computes).
#include <cblas.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "kernels/Gemm.h"

extern "C" char* openblas_get_corename();

namespace k = mlx::core::kernels;

namespace {

struct Product {
  int M, N, K;
  bool ta, tb;
  float alpha, beta;
  bool splitsColumns;  // wider than one column tile
};

// One shape for each way a product is split, with the remainders that once took other kernels: row tiles of a
// tall product, a few-row product whose last rows would be a small product, the finer row split, transposed and
// accumulating operands, a remainder of one row, and rows split finer the more threads there are (a few rows
// over one column tile, just over one tile's height, a tall product over two column tiles, and a tall product
// over so short a sum that a tile needs more rows than the usual tallest to reach the least work).
const std::vector<Product> kProducts = {
    {300, 96, 256, false, true, 1.f, 0.f, false},   {60, 64, 512, false, true, 1.f, 0.f, false},
    {129, 512, 512, false, true, 1.f, 0.f, false},  {100, 256, 1024, false, false, 1.f, 0.f, false},
    {264, 200, 300, true, false, 1.f, 0.f, false},  {250, 128, 512, false, true, 0.5f, 1.f, false},
    {241, 512, 2048, false, true, 1.f, 0.f, false}, {500, 600, 300, false, false, 1.f, 0.f, true},
    {129, 1100, 256, false, true, 1.f, 0.f, true},  {126, 512, 2048, false, true, 1.f, 0.f, false},
    {251, 512, 512, false, true, 1.f, 0.f, false},  {1001, 1024, 128, false, false, 1.f, 0.f, true},
    {3000, 512, 8, false, true, 1.f, 0.f, false},
    // Few rows into many outputs, whose columns are cut finer where that keeps one call's bits: an encoder's
    // 126 frames into 2048 and 1536 outputs, and into 1000 (a remainder of columns).
    {126, 2048, 512, false, true, 1.f, 0.f, true},  {126, 1536, 512, false, true, 1.f, 0.f, true},
    {126, 1000, 512, false, true, 1.f, 0.f, true},
    // Matrix-vector products, cut into slices of outputs: a decoder layer's, a head's, ends of every remainder
    // of four and eight outputs, and both layouts of the matrix.
    {1, 384, 1536, false, true, 1.f, 0.f, false},   {1, 16384, 384, false, true, 1.f, 0.f, false},
    {1, 1002, 384, false, true, 1.f, 0.f, false},   {1, 1003, 100, false, false, 1.f, 0.f, false},
    {1, 1541, 384, true, true, 0.5f, 1.f, false},   {387, 1, 512, false, true, 1.f, 0.f, false},
    {1001, 1, 300, true, false, 1.f, 0.f, false},
};

// One BLAS call over the whole product: sgemv for a matrix-vector product (a vector operand is one stored
// row or column, read with unit stride), sgemm otherwise.
void oneCall(const Product& p, const float* a, int lda, const float* b, int ldb, float* c) {
  if (p.M == 1)
    cblas_sgemv(CblasRowMajor, p.tb ? CblasNoTrans : CblasTrans, p.tb ? p.N : p.K, p.tb ? p.K : p.N, p.alpha, b, ldb,
                a, 1, p.beta, c, 1);
  else if (p.N == 1)
    cblas_sgemv(CblasRowMajor, p.ta ? CblasTrans : CblasNoTrans, p.ta ? p.K : p.M, p.ta ? p.M : p.K, p.alpha, a, lda,
                b, 1, p.beta, c, 1);
  else
    cblas_sgemm(CblasRowMajor, p.ta ? CblasTrans : CblasNoTrans, p.tb ? CblasTrans : CblasNoTrans, p.M, p.N, p.K,
                p.alpha, a, lda, b, ldb, p.beta, c, p.N);
}

TEST(GemmTiles, GiveTheBitsOfOneCall) {
  openblas_set_num_threads(1);  // the reference: one call, unsplit by OpenBLAS's own threads
  for (const auto& p : kProducts) {
    if (p.splitsColumns && !k::columnSplitsMatch()) continue;  // there only row splits match
    const int lda = p.ta ? p.M : p.K, ldb = p.tb ? p.K : p.N;
    const auto a = ramp(size_t(p.M) * p.K, 1), b = ramp(size_t(p.K) * p.N, 2), c0 = ramp(size_t(p.M) * p.N, 3);
    auto one = c0, tiled = c0;
    oneCall(p, a.data(), lda, b.data(), ldb, one.data());
    k::gemm(p.M, p.N, p.K, p.alpha, {a.data(), lda, p.ta}, {b.data(), ldb, p.tb}, p.beta, tiled.data(), p.N);
    size_t first = 0;
    while (first < one.size() && one[first] == tiled[first]) ++first;
    EXPECT_EQ(first, one.size()) << openblas_get_corename() << " M" << p.M << " N" << p.N << " K" << p.K
                                 << ": differs from row " << first / size_t(p.N) << " on";
  }
}

// Frames of speech through a quantized layer's matrix: the product makes the rows of the matrix it needs, tile by
// tile or all at once, and gives the bits of the dequantised matrix's product either way (the same sgemm calls).
// The bundled layer's promise: real mlx computes quantized products in kernels of its own.
TEST(GemmTiles, QuantizedProductsGiveTheBitsOfTheDequantisedProduct) {
  struct Case {
    std::string mode;
    int M, N, K;
  };
  const std::vector<Case> cases = {{"affine", 126, 1536, 512}, {"affine", 126, 512, 2048}, {"affine", 251, 512, 512},
                                   {"mxfp4", 126, 512, 512}};
  for (const auto& c : cases) {
    const std::string what =
        c.mode + " " + std::to_string(c.M) + " x " + std::to_string(c.N) + " x " + std::to_string(c.K);
    const auto xv = ramp(size_t(c.M) * c.K, 31), wv = ramp(size_t(c.N) * c.K, 32);
    const mx::array x(xv.data(), {c.M, c.K});
    auto q = mx::quantize(mx::array(wv.data(), {c.N, c.K}), std::nullopt, std::nullopt, c.mode);
    std::optional<mx::array> biases;
    if (q.size() == 3) biases = q[2];
    const auto dq = mx::dequantize(q[0], q[1], biases, std::nullopt, std::nullopt, c.mode, std::nullopt, mx::float32);
    EXPECT_EQ(floats(mx::quantized_matmul(x, q[0], q[1], biases, true, std::nullopt, std::nullopt, c.mode)),
              floats(mx::matmul(x, mx::transpose(dq))))
        << what;
  }
}

// Output of this test program run with `environment` (NAME=value ...) for one test; false when it failed.
bool runSelf(const std::string& environment, const std::string& test, std::string& output, int& status) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = environment + " " + self + " --gtest_filter=" + test + " --gtest_brief=1 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  status = pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The pool's size decides how finely rows are split, and so whether a quantized product makes its rows tile by
// tile or all at once; it is fixed when the pool starts, so each size runs in a process of its own.
TEST(GemmTiles, GiveTheBitsOfOneCallForEveryThreadCount) {
  for (int threads : {1, 2, 3, 5, 8, 16}) {
    std::string output;
    int status = 0;
    EXPECT_TRUE(runSelf("VESK_THREADS=" + std::to_string(threads),
                        "GemmTiles.GiveTheBitsOfOneCall:GemmTiles.QuantizedProductsGiveTheBitsOfTheDequantisedProduct",
                        output, status))
        << threads << " threads:\n" << output;
  }
}

// Every x86-64 kernel Debian's OpenBLAS may pick. Those whose instructions this CPU lacks die of SIGILL and are
// passed over; OpenBLAS itself replaces some it cannot run (it names the one it ran).
TEST(GemmTiles, GiveTheBitsOfOneCallOnEveryKernelThisMachineRuns) {
  const char* cores[] = {"Prescott",    "Core2",       "Penryn",    "Dunnington", "Nehalem",  "Atom",
                         "Nano",        "Sandybridge", "Haswell",   "Zen",        "SkylakeX", "Cooperlake",
                         "Opteron",     "Barcelona",   "Bulldozer", "Piledriver", "Steamroller", "Excavator"};
  int ran = 0;
  for (const char* core : cores) {
    std::string output;
    int status = 0;
    const bool passed =
        runSelf(std::string("OPENBLAS_CORETYPE=") + core, "GemmTiles.GiveTheBitsOfOneCall", output, status);
    const bool illegalInstruction = (WIFSIGNALED(status) && WTERMSIG(status) == SIGILL) ||
                                    (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGILL);
    if (illegalInstruction) continue;
    ++ran;
    EXPECT_TRUE(passed) << core << ":\n" << output;
  }
  EXPECT_GE(ran, 1);
}

}  // namespace
