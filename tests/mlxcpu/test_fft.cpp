// Fourier transforms against a direct DFT in double precision: real transforms of even and odd sizes over
// strided framing views, cut and padded lengths, other axes, several axes, inverses, shifts, and concurrent use
// of the per-size plans.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "TestUtil.h"

namespace mx = mlx::core;
using cd = std::complex<double>;

namespace {

// Makes the array contiguous and evaluated first, so reading size() elements from the raw pointer
// follows the logical row-major order even when the spectrum is a strided view; the dtype check
// comes before the bytes are reinterpreted as complex64.
std::vector<std::complex<float>> complexValues(mx::array a) {
  a = evaluated(mx::contiguous(a));
  EXPECT_EQ(a.dtype(), mx::complex64);
  auto* p = a.data<mx::complex64_t>();
  return {p, p + a.size()};
}

// Direct DFT of one lane (cut or zero-padded to n); keeps `bins` outputs.
std::vector<cd> dft(const std::vector<cd>& x, int n, int bins, bool inverse) {
  std::vector<cd> out(static_cast<size_t>(bins));
  // Sums over t below both n and x.size(), so samples past n are dropped (cut) and missing samples
  // count as zero (padded). The period is n: for a lane of 10 samples and n 16, bin k weighs
  // sample t by e^(-2πi·k·t/16). No 1/n factor is applied, even for an inverse.
  for (int k = 0; k < bins; ++k)
    for (int t = 0; t < n && t < int(x.size()); ++t)
      out[size_t(k)] += x[size_t(t)] * std::polar(1.0, (inverse ? 2 : -2) * M_PI * k * t / n);
  return out;
}

void expectClose(const std::vector<std::complex<float>>& got, const std::vector<cd>& want, double tol,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // Each bin may differ by tol·(1 + |want|), which is an absolute bound near zero and a relative
  // one for large bins; the ASSERT stops the case at its first bad bin.
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_LT(std::abs(cd(got[i]) - want[i]), tol * (1 + std::abs(want[i]))) << what << " at " << i;
}

struct RealCase {
  // length is how many samples each framed lane holds; n is the transform size passed to rfft, so
  // the two differ when the lane is cut or padded.
  int length, n;
};

TEST(Fft, RealTransformOfEverySizeOverAFramingView) {
  // 400 and 512 are the front ends' sizes; odd sizes go through the complex transform; n differing from the
  // lane length cuts or pads.
  const std::vector<RealCase> cases = {{400, 400}, {512, 512}, {7, 7}, {9, 9}, {16, 12}, {10, 16}, {1, 1}, {2, 2}};
  for (const auto& c : cases) {
    // The frames overlap and the signal is just long enough for the last frame: for length 7 it
    // holds 3·4 + 7 = 19 samples.
    const int hop = 3, frames = 5, total = hop * (frames - 1) + c.length;
    const auto sig = ramp(size_t(total), unsigned(c.n + c.length));
    // Strides {hop, 1} start row f at sample f·hop, so rfft gets overlapping rows that share
    // memory instead of a contiguous array.
    const auto framed = mx::as_strided(mx::array(sig.data(), {total}), {frames, c.length}, {hop, 1}, 0);
    const auto spectrum = mx::fft::rfft(framed, c.n, -1);
    // A real transform keeps n/2 + 1 bins: n 7 gives 4 and n 12 gives 7.
    ASSERT_EQ(spectrum.shape(), (mx::Shape{frames, c.n / 2 + 1})) << c.n;
    std::vector<cd> want;
    for (int f = 0; f < frames; ++f) {
      // The reference lane copies the same window the view exposes, and dft then cuts or pads it
      // to c.n.
      std::vector<cd> lane(sig.begin() + f * hop, sig.begin() + f * hop + c.length);
      const auto row = dft(lane, c.n, c.n / 2 + 1, false);
      want.insert(want.end(), row.begin(), row.end());
    }
    expectClose(complexValues(spectrum), want, 2e-5,
                "rfft length " + std::to_string(c.length) + " n " + std::to_string(c.n));
  }
}

TEST(Fft, TransformsAlongAnyAxisAndSeveralAxes) {
  const int A = 6, B = 5, C = 4;
  const auto v = ramp(size_t(A * B * C), 7);
  const auto x = mx::array(v.data(), {A, B, C});
  // Row-major index into the [A, B, C] data, (a·B + b)·C + c, which is also the layout each
  // expected buffer below uses.
  auto at = [&](int a, int b, int c) { return cd(v[size_t((a * B + b) * C + c)]); };

  // rfft along axis 0: bins replace that axis
  const auto r0 = mx::fft::rfft(x, A, 0);
  ASSERT_EQ(r0.shape(), (mx::Shape{A / 2 + 1, B, C}));
  // Laid out as [A/2+1, B, C], so bin k takes the place of index a on axis 0.
  std::vector<cd> want0(size_t((A / 2 + 1) * B * C));
  for (int b = 0; b < B; ++b)
    for (int c = 0; c < C; ++c) {
      std::vector<cd> lane;
      for (int a = 0; a < A; ++a) lane.push_back(at(a, b, c));
      const auto row = dft(lane, A, A / 2 + 1, false);
      for (int k = 0; k <= A / 2; ++k) want0[size_t((k * B + b) * C + c)] = row[size_t(k)];
    }
  expectClose(complexValues(r0), want0, 2e-5, "rfft axis 0");

  // rfftn over the last two axes: real transform on the last, complex on the other
  const auto r2 = mx::fft::rfftn(x, {B, C}, {1, 2});
  // Only the last axis is halved, to C/2 + 1 bins; the middle axis keeps all B bins, which is why
  // kb runs to B and kc only to C/2.
  ASSERT_EQ(r2.shape(), (mx::Shape{A, B, C / 2 + 1}));
  std::vector<cd> want2;
  for (int a = 0; a < A; ++a)
    for (int kb = 0; kb < B; ++kb)
      for (int kc = 0; kc <= C / 2; ++kc) {
        cd s = 0;
        for (int b = 0; b < B; ++b)
          for (int c = 0; c < C; ++c)
            s += at(a, b, c) * std::polar(1.0, -2 * M_PI * (double(kb * b) / B + double(kc * c) / C));
        want2.push_back(s);
      }
  expectClose(complexValues(r2), want2, 2e-5, "rfftn two axes");
  // With no arguments rfft2 transforms the last two axes at their full lengths, so it must match
  // rfftn over {1, 2} with lengths {B, C}.
  expectClose(complexValues(mx::fft::rfft2(x)), want2, 2e-5, "rfft2");

  // complex fft of a real input along the middle axis, and fftn over everything
  const auto f1 = mx::fft::fft(x, 1);
  // fft of a float input gives complex64 and keeps all B bins along axis 1, so the output shape
  // equals the input's.
  std::vector<cd> want1(size_t(A * B * C));
  for (int a = 0; a < A; ++a)
    for (int c = 0; c < C; ++c) {
      std::vector<cd> lane;
      for (int b = 0; b < B; ++b) lane.push_back(at(a, b, c));
      const auto row = dft(lane, B, B, false);
      for (int k = 0; k < B; ++k) want1[size_t((a * B + k) * C + c)] = row[size_t(k)];
    }
  expectClose(complexValues(f1), want1, 2e-5, "fft axis 1");
  // Only the shape of fftn is checked here.
  EXPECT_EQ(mx::fft::fftn(x).shape(), (mx::Shape{A, B, C}));
}

TEST(Fft, InversesUndoTheForwardTransforms) {
  for (int n : {8, 9, 400}) {
    const auto v = ramp(size_t(3 * n), unsigned(n));
    const auto x = mx::array(v.data(), {3, n});
    // The length must be given: for n 9, rfft gives 5 bins and irfft would otherwise return 2·(5 −
    // 1) = 8 samples, not 9.
    const auto back = floats(mx::fft::irfft(mx::fft::rfft(x), n, -1));
    for (size_t i = 0; i < v.size(); ++i) ASSERT_NEAR(back[i], v[i], 1e-5) << "irfft n " << n;
    const auto cback = complexValues(mx::fft::ifft(mx::fft::fft(x)));
    for (size_t i = 0; i < v.size(); ++i) ASSERT_LT(std::abs(cback[i] - std::complex<float>(v[i])), 1e-5) << n;
  }
  // irfft's default length is 2 * (bins - 1); the imaginary parts of the DC and Nyquist bins do not matter
  std::vector<std::complex<float>> bins = {{1, 5}, {2, -1}, {0, 3}, {-1, 7}};
  // Reads the std::complex<float> storage of bins as four complex64 elements.
  const auto spectrum = mx::array(reinterpret_cast<mx::complex64_t*>(bins.data()), {4}, mx::complex64);
  const auto y = mx::fft::irfft(spectrum);
  ASSERT_EQ(y.shape(), (mx::Shape{6}));
  const auto got = floats(y);
  for (int t = 0; t < 6; ++t) {
    // Hermitian sum for length 6: the real parts of bin 0 and of the Nyquist bin 3 (whose term is
    // cos(πt)) plus twice the real part of bins 1 and 2. The imaginary parts 5 and 7 of bins 0 and
    // 3 never enter, and the result is divided by 6.
    double s = bins[0].real() + bins[3].real() * std::cos(M_PI * t);
    for (int k = 1; k < 3; ++k) s += 2 * (cd(bins[size_t(k)]) * std::polar(1.0, 2 * M_PI * k * t / 6)).real();
    EXPECT_NEAR(got[size_t(t)], s / 6, 1e-5) << t;
  }
}

TEST(Fft, ShiftsMoveTheZeroFrequencyToTheMiddle) {
  const auto x = mx::array({0.f, 1.f, 2.f, 3.f, 4.f});
  // For 5 elements fftshift rolls right by 2, giving {3, 4, 0, 1, 2}; ifftshift rolls back by the
  // other amount, so the pair is an identity for odd lengths too.
  EXPECT_EQ(floats(mx::fft::fftshift(x)), (std::vector<float>{3, 4, 0, 1, 2}));
  EXPECT_EQ(floats(mx::fft::ifftshift(mx::fft::fftshift(x))), (std::vector<float>{0, 1, 2, 3, 4}));
  const auto m = mx::reshape(mx::array({0.f, 1.f, 2.f, 3.f}), {2, 2});
  // Both axes of the 2×2 array are shifted by one, which reverses the flattened order.
  EXPECT_EQ(floats(mx::fft::fftshift(m)), (std::vector<float>{3, 2, 1, 0}));
}

TEST(Fft, RejectsBadArguments) {
  const auto x = mx::zeros({4, 8});
  const std::vector<std::pair<std::string, std::function<void()>>> bad = {
      {"zero length", [&] { mx::fft::rfft(x, 0, -1); }},
      {"axis out of range", [&] { mx::fft::fft(x, 2); }},
      {"duplicate axes",
       [&] {
         mx::fft::fftn(x, {1, 1});
       }},
      {"lengths and axes differ",
       [&] {
         mx::fft::rfftn(x, mx::Shape{8}, {0, 1});
       }},
      {"irfft of one bin",
       [&] {
         // One bin gives a default output length of 2·(1 − 1) = 0.
         mx::fft::irfft(mx::zeros({4, 1}, mx::complex64));
       }},
  };
  // EXPECT_ANY_THROW accepts any exception type, so only that each call fails is checked, not how.
  for (const auto& [name, call] : bad) EXPECT_ANY_THROW(call()) << name;
}

TEST(Fft, ConcurrentCallersShareNoPlanScratch) {
  const auto v = ramp(64 * 512, 99);
  const auto x = mx::array(v.data(), {64, 512});
  // The reference is computed once on this thread before any worker starts.
  const auto expected = complexValues(mx::fft::rfft(x));
  std::vector<std::vector<std::complex<float>>> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // Each of the four threads transforms the same shared input five times over, at the same
      // time as the others.
      for (int r = 0; r < 5; ++r) results[i] = complexValues(mx::fft::rfft(x));
    });
  for (auto& t : threads) t.join();
  // Comparison is exact, element by element, so any scratch shared between concurrent calls would
  // show up as a differing bin.
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// A transform is a node of the graph: building it reads nothing, and once forced it gives what it gives for an
// input that was already evaluated.
TEST(Fft, ResultsAreComputedWhenEvaluated) {
  const std::vector<float> v = ramp(2 * 6 * 8, 9);
  const std::vector<std::pair<std::string, std::function<mx::array(const mx::array&)>>> ops = {
      {"fft", [](const mx::array& x) { return mx::fft::fft(x, 1); }},
      {"ifft cut", [](const mx::array& x) { return mx::fft::ifft(x, 5, -1); }},
      {"fft2", [](const mx::array& x) { return mx::fft::fft2(x); }},
      {"rfft", [](const mx::array& x) { return mx::fft::rfft(x, 6, 2); }},
      {"rfftn", [](const mx::array& x) { return mx::fft::rfftn(x, {0, 2}); }},
      {"irfft", [](const mx::array& x) { return mx::fft::irfft(x); }},
      {"irfftn", [](const mx::array& x) { return mx::fft::irfftn(x, {6, 10}, {1, 2}); }},
  };
  for (const auto& [name, op] : ops) {
    // x is built as a product and not evaluated, so it stays a pending node until something forces
    // it.
    const mx::array x = mx::multiply(mx::array(v.data(), {2, 6, 8}), mx::array(0.5f));
    const mx::array y = op(x);
    // Building the transform must not evaluate either the result or its input.
    EXPECT_FALSE(y.is_available()) << name;
    EXPECT_FALSE(x.is_available()) << name;
    // The reference runs the same op on an input that was evaluated first.
    const mx::array want = op(evaluated(mx::multiply(mx::array(v.data(), {2, 6, 8}), mx::array(0.5f))));
    EXPECT_EQ(y.shape(), want.shape()) << name;
    EXPECT_EQ(y.dtype(), want.dtype()) << name;
    const auto got = evaluated(mx::contiguous(y)), ref = evaluated(mx::contiguous(want));
    // Both results are made contiguous and compared byte for byte, so the lazy path must give
    // exactly the same bits, not merely close values.
    EXPECT_EQ(std::memcmp(got.data<void>(), ref.data<void>(), got.nbytes()), 0) << name;
  }
}

}  // namespace
