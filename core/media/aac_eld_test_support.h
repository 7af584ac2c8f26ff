#pragma once

// The AAC-ELD tests' decoder oracle and signals (header only: not part of the library, which
// never needs FFmpeg). FFmpeg's AAC decoder takes our AudioSpecificConfig as extradata and
// decodes 480-sample ELD frames.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <span>
#include <vector>

#include "base/byte_buffer.h"

namespace tavrel::testing {

// Decodes packets one at a time with FFmpeg; each channel's samples as planar floats.
class AacOracle {
 public:
  explicit AacOracle(ByteView cookie) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    context_ = avcodec_alloc_context3(codec);
    context_->extradata = static_cast<std::uint8_t*>(av_mallocz(cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context_->extradata, cookie.data(), cookie.size());
    context_->extradata_size = static_cast<int>(cookie.size());
    opened_ = avcodec_open2(context_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~AacOracle() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  AacOracle(const AacOracle&) = delete;
  AacOracle& operator=(const AacOracle&) = delete;

  bool opened() const { return opened_; }
  int channels() const { return context_->ch_layout.nb_channels; }

  // Decodes one packet; false when the decoder refuses it. Appends its samples.
  bool decode(ByteView packet) {
    if (av_new_packet(packet_, static_cast<int>(packet.size())) < 0) return false;
    std::memcpy(packet_->data, packet.data(), packet.size());
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) {
      ++errors_;
      return false;
    }
    while (avcodec_receive_frame(context_, frame_) == 0) {
      lastFrameSamples_ = frame_->nb_samples;
      if (samples_.size() < static_cast<std::size_t>(frame_->ch_layout.nb_channels)) {
        samples_.resize(static_cast<std::size_t>(frame_->ch_layout.nb_channels));
      }
      for (int c = 0; c < frame_->ch_layout.nb_channels; ++c) {
        const auto* data = reinterpret_cast<const float*>(frame_->extended_data[c]);
        samples_[static_cast<std::size_t>(c)].insert(samples_[static_cast<std::size_t>(c)].end(), data,
                                                     data + frame_->nb_samples);
      }
    }
    return true;
  }
  bool decodeAll(const std::vector<Bytes>& packets) {
    bool ok = true;
    for (const Bytes& p : packets) ok = decode(p) && ok;
    return ok;
  }

  const std::vector<std::vector<float>>& samples() const { return samples_; }
  int errors() const { return errors_; }
  int lastFrameSamples() const { return lastFrameSamples_; }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool opened_ = false;
  int errors_ = 0;
  int lastFrameSamples_ = 0;
  std::vector<std::vector<float>> samples_;
};

// A deterministic "music-like" signal: four tones (a little detuned between channels) over
// white noise 40 dB below full scale, interleaved.
inline std::vector<float> musicLike(int channels, int frames, std::uint32_t seed = 1) {
  constexpr double rate = 48'000;
  const double tones[] = {220.0, 554.4, 987.8, 3520.0};
  const double levels[] = {0.25, 0.15, 0.10, 0.04};
  std::vector<float> out(static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
  std::uint32_t state = seed;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      double v = 0;
      for (int t = 0; t < 4; ++t) {
        v += levels[t] * std::sin(2 * std::numbers::pi * tones[t] * (1.0 + 0.01 * c) * i / rate + t);
      }
      // Uniform noise of the same power as a Gaussian of deviation 0.01 (xorshift).
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      v += 0.01 * std::sqrt(3.0) * (2.0 * (state / 4294967296.0) - 1.0);
      out[static_cast<std::size_t>(i) * channels + c] = static_cast<float>(v);
    }
  }
  return out;
}

inline std::vector<float> tone(int channels, int frames, double hertz, double amplitude) {
  std::vector<float> out(static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hertz * i / 48'000.0));
    for (int c = 0; c < channels; ++c) out[static_cast<std::size_t>(i) * channels + c] = v;
  }
  return out;
}

// Signal-to-noise ratio in dB of `decoded` against channel `channel` of `input` delayed by
// `delay` samples, over decoded samples from `from` on.
inline double snrDb(std::span<const float> input, int channels, int channel, std::span<const float> decoded,
                    int delay, std::size_t from) {
  double signal = 0;
  double noise = 0;
  const std::size_t frames = input.size() / static_cast<std::size_t>(channels);
  for (std::size_t i = from; i < decoded.size() && i >= static_cast<std::size_t>(delay) && i - delay < frames; ++i) {
    const double x = input[(i - delay) * channels + channel];
    signal += x * x;
    noise += (x - decoded[i]) * (x - decoded[i]);
  }
  return 10 * std::log10(signal / std::max(noise, 1e-30));
}

// The strongest frequency of `samples` between `low` and `high` Hz (1 Hz steps) and its
// amplitude (a sine's peak).
struct Peak {
  double hertz = 0;
  double amplitude = 0;
};
inline Peak strongest(std::span<const float> samples, double low, double high) {
  Peak best;
  for (double f = low; f <= high; f += 1.0) {
    double re = 0;
    double im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double phase = 2 * std::numbers::pi * f * static_cast<double>(i) / 48'000.0;
      re += samples[i] * std::cos(phase);
      im += samples[i] * std::sin(phase);
    }
    const double amplitude = 2 * std::sqrt(re * re + im * im) / static_cast<double>(samples.size());
    if (amplitude > best.amplitude) best = {f, amplitude};
  }
  return best;
}

}  // namespace tavrel::testing
