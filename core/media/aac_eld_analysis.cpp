#include "core/media/aac_eld_analysis.h"

#include <cmath>
#include <numbers>

namespace tavrel::aac {
namespace {

constexpr int half = frameLength / 2;  // 240 complex points

// Plain complex product: std::complex's operator* checks for infinities on every call.
inline std::complex<float> times(std::complex<float> a, std::complex<float> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// A unit line at scale factor 100 (q = 1) decodes to a window of this peak relative to full
// scale; the analysis multiplies by its inverse so that spectra come out in decoder units.
constexpr double outputScale = 1048576.0 * 15.0 / 16.0 / 16.0;

}  // namespace

AacEldAnalysis::AacEldAnalysis() {
  const auto synthesis = synthesisWindow480();
  for (int u = 0; u < windowLength; ++u) {
    window_[u] = static_cast<float>(synthesis[windowLength - 1 - u] * outputScale);
  }
  const double pi = std::numbers::pi;
  for (int n = 0; n < half; ++n) {
    preTwiddle_[n] = std::polar(1.0f, static_cast<float>(-pi * (4.0 * n + 1.0) / (4.0 * frameLength)));
    postTwiddle_[n] = std::polar(1.0f, static_cast<float>(-pi * n / frameLength));
    roots_[n] = std::polar(1.0f, static_cast<float>(-2.0 * pi * n / half));
  }
  factors_ = {4, 4, 3, 5};
  // Twiddles of each stage: W_n^(j * index) for j < p, index < n.
  int n = half;
  for (int p : factors_) {
    std::vector<std::complex<float>> table(static_cast<std::size_t>(p * n));
    for (int j = 0; j < p; ++j) {
      for (int index = 0; index < n; ++index) table[static_cast<std::size_t>(j * n + index)] = roots_[(j * index % n) * (half / n)];
    }
    stageTwiddles_.push_back(std::move(table));
    n /= p;
  }
}

void AacEldAnalysis::analyse(std::span<const float, windowLength> history, std::span<float, frameLength> spectrum) {
  // Window and fold the four frames onto two: the modulation changes sign every 960 samples.
  // Then rotate by 360 samples (sign changing at the wrap) to the phase of a plain MDCT.
  constexpr int twoFrames = 2 * frameLength;
  for (int u = 0; u < twoFrames; ++u) {
    const float f = window_[u] * history[u] - window_[u + twoFrames] * history[u + twoFrames];
    // X[k] = -MDCT(g), g(n) = f(n - 360) for n >= 360, -f(n + 600) below.
    const int n = u + 360;
    if (n < twoFrames) {
      folded_[n] = -f;
    } else {
      folded_[n - twoFrames] = f;
    }
  }
  // MDCT of 960 to a DCT-IV of 480.
  constexpr int quarter = frameLength / 2;
  for (int n = 0; n < quarter; ++n) {
    spectrum[n] = -folded_[3 * quarter - 1 - n] - folded_[3 * quarter + n];
  }
  for (int n = quarter; n < frameLength; ++n) {
    spectrum[n] = folded_[n - quarter] - folded_[3 * quarter - 1 - n];
  }
  dct4(spectrum);
}

void AacEldAnalysis::dct4(std::span<float, frameLength> data) {
  for (int n = 0; n < half; ++n) {
    work_[n] = times(std::complex<float>(data[2 * n], data[frameLength - 1 - 2 * n]), preTwiddle_[n]);
  }
  fft(work_.data());
  for (int k = 0; k < half; ++k) {
    const std::complex<float> y = times(work_[k], postTwiddle_[k]);
    data[2 * k] = y.real();
    data[frameLength - 1 - 2 * k] = -y.imag();
  }
}

void AacEldAnalysis::fft(std::complex<float>* data) {
  fftStage(data, scratch_.data(), half, 1, 0);
  std::copy(scratch_.begin(), scratch_.end(), data);
}

// Decimation in time: `out` receives the n-point transform of in[0], in[stride], ...
void AacEldAnalysis::fftStage(const std::complex<float>* in, std::complex<float>* out, int n, int stride,
                           int factorIndex) {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const int p = factors_[factorIndex];
  const int m = n / p;
  for (int j = 0; j < p; ++j) fftStage(in + j * stride, out + j * m, m, stride * p, factorIndex + 1);
  // Combine p transforms of m points: X[k + q m] = sum_j W_n^(j (k + q m)) Y_j[k].
  std::complex<float> column[8];
  const std::complex<float>* twiddles = stageTwiddles_[static_cast<std::size_t>(factorIndex)].data();
  if (p == 4) {
    // Radix 4: twiddle, then the 4-point transform, whose factors are 1, -i, -1 and i.
    for (int k = 0; k < m; ++k) {
      const std::complex<float> a0 = out[k];
      const std::complex<float> a1 = times(out[m + k], twiddles[n + k]);
      const std::complex<float> a2 = times(out[2 * m + k], twiddles[2 * n + k]);
      const std::complex<float> a3 = times(out[3 * m + k], twiddles[3 * n + k]);
      const std::complex<float> even0 = a0 + a2;
      const std::complex<float> even1 = a0 - a2;
      const std::complex<float> odd0 = a1 + a3;
      const std::complex<float> odd1 = a1 - a3;
      const std::complex<float> rotated(odd1.imag(), -odd1.real());  // -i (a1 - a3)
      out[k] = even0 + odd0;
      out[k + m] = even1 + rotated;
      out[k + 2 * m] = even0 - odd0;
      out[k + 3 * m] = even1 - rotated;
    }
    return;
  }
  for (int k = 0; k < m; ++k) {
    for (int j = 0; j < p; ++j) column[j] = out[j * m + k];
    for (int q = 0; q < p; ++q) {
      const int index = k + q * m;
      std::complex<float> sum = column[0];
      for (int j = 1; j < p; ++j) sum += times(column[j], twiddles[j * n + index]);
      out[index] = sum;
    }
  }
}

}  // namespace tavrel::aac
