#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace tavrel::testing {

// The amplitude (a sine's peak) of `hertz` in the samples, by a single-bin DFT.
inline double toneAmplitude(std::span<const float> samples, double sampleRate, double hertz) {
  if (samples.empty()) return 0;
  const double step = 2 * 3.14159265358979323846 * hertz / sampleRate;
  double re = 0;
  double im = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    re += samples[i] * std::cos(step * static_cast<double>(i));
    im += samples[i] * std::sin(step * static_cast<double>(i));
  }
  return 2 * std::sqrt(re * re + im * im) / static_cast<double>(samples.size());
}

// The strongest frequency between `low` and `high` Hz, in 1 Hz steps.
inline double strongestFrequency(std::span<const float> samples, double sampleRate, double low, double high) {
  double best = low;
  double bestAmplitude = -1;
  for (double f = low; f <= high; f += 1.0) {
    const double amplitude = toneAmplitude(samples, sampleRate, f);
    if (amplitude > bestAmplitude) {
      bestAmplitude = amplitude;
      best = f;
    }
  }
  return best;
}

// How far a heard tone may sit from the one played, as a share of it. A starved sound server
// skips whole quanta now and then; the samples left play the tone faster by the share lost (1.6 %
// seen on a machine running three times as many threads as cores). Well short of what a wrong
// sample rate does (44.1 against 48 kHz moves a tone 8.1 %).
inline constexpr double kPitchTolerance = 0.03;

// The tone of a stream that may have glitches: the median of the strongest frequencies of its
// quarter seconds. A server under heavy load drops or pads a buffer now and then, which smears
// one window's peak (a whole second's peak moved 6 Hz that way); the clean windows outvote it.
inline double typicalFrequency(std::span<const float> samples, double sampleRate, double low, double high) {
  const auto window = static_cast<std::size_t>(sampleRate / 4);
  std::vector<double> peaks;
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    peaks.push_back(strongestFrequency(samples.subspan(at, window), sampleRate, low, high));
  }
  if (peaks.empty()) return strongestFrequency(samples, sampleRate, low, high);
  std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(peaks.size() / 2), peaks.end());
  return peaks[peaks.size() / 2];
}

// The level of a stream whose phase may jump (the DFT's amplitude would drop there): its root
// mean square.
inline double rootMeanSquare(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace tavrel::testing
