#pragma once

#include <array>
#include <complex>
#include <span>
#include <vector>

#include "core/media/aac_eld_tables.h"

namespace tavrel::aac {

// The encoder side of the ELD low-delay filter bank at 480 lines: the synthesis window
// reversed over the last four frames of input, folded to a DCT-IV of 480 points that runs as
// a complex FFT of 240.
//
// Scale: a full-scale input (samples in -1 ... 1) gives spectral values in the decoder's
// dequantised units, where a quantised q at scale factor sf stands for
// sign(q) |q|^(4/3) 2^((sf - 100) / 4).
//
// Decoding the frames of one stream gives the input back 240 samples later.
class AacEldAnalysis {
 public:
  static constexpr int delaySamples = 240;

  AacEldAnalysis();
  // `history`: the newest `windowLength` samples of one channel, oldest first.
  void analyse(std::span<const float, windowLength> history, std::span<float, frameLength> spectrum);

 private:
  void dct4(std::span<float, frameLength> data);
  void fft(std::complex<float>* data);
  void fftStage(const std::complex<float>* in, std::complex<float>* out, int n, int stride, int factorIndex);

  std::array<float, windowLength> window_{};   // analysis window times the output scale
  std::array<std::complex<float>, frameLength / 2> preTwiddle_{};
  std::array<std::complex<float>, frameLength / 2> postTwiddle_{};
  std::array<std::complex<float>, frameLength / 2> roots_{};  // e^(-2 pi i t / 240)
  std::vector<int> factors_;
  std::vector<std::vector<std::complex<float>>> stageTwiddles_;
  std::array<float, 960> folded_{};
  std::array<std::complex<float>, frameLength / 2> work_{};
  std::array<std::complex<float>, frameLength / 2> scratch_{};
};

}  // namespace tavrel::aac
