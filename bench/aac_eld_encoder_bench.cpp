// Our AAC-ELD encoder's speed on one core for stereo at 128 kbit/s, beside FFmpeg's native AAC
// encoder (AAC-LC, the one Debian's FFmpeg has) on the same PCM in the same run. The two
// encode one second of a music-like signal in alternating rounds, so machine load hits both
// alike; the counters give each one's real-time factor (seconds of sound per processor second;
// the goal for ours is at least 200) and the median of the per-round ratios ours / FFmpeg's.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <ctime>
#include <vector>

#include "core/media/aac_eld_encoder.h"
#include "core/media/aac_eld_test_support.h"

namespace {

// Processor time of this (single-threaded) process: on a shared machine, waiting for a core
// would otherwise count as work.
double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

constexpr int kRate = 48'000;
constexpr int kChannels = 2;
constexpr std::uint32_t kBitrate = 128'000;

double secondsSince(double started) { return cpuSeconds() - started; }

// FFmpeg's "aac" encoder on one thread, fed planar floats a frame at a time.
class FFmpegAac {
 public:
  FFmpegAac() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return;
    context_ = avcodec_alloc_context3(codec);
    context_->sample_rate = kRate;
    context_->bit_rate = kBitrate;
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->thread_count = 1;
    av_channel_layout_default(&context_->ch_layout, kChannels);
    if (avcodec_open2(context_, codec, nullptr) < 0) return;
    frame_ = av_frame_alloc();
    frame_->nb_samples = context_->frame_size;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
    av_frame_get_buffer(frame_, 0);
    packet_ = av_packet_alloc();
    ok_ = true;
  }
  ~FFmpegAac() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  bool ok() const { return ok_; }

  // Encodes the interleaved samples (whole frames of the encoder); answers the bytes out.
  std::size_t encode(const std::vector<float>& interleaved) {
    const int frameSize = context_->frame_size;
    const std::size_t frames = interleaved.size() / kChannels;
    std::size_t bytes = 0;
    for (std::size_t at = 0; at + static_cast<std::size_t>(frameSize) <= frames; at += static_cast<std::size_t>(frameSize)) {
      av_frame_make_writable(frame_);
      for (int c = 0; c < kChannels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame_->data[c]);
        for (int i = 0; i < frameSize; ++i) plane[i] = interleaved[(at + static_cast<std::size_t>(i)) * kChannels + c];
      }
      frame_->pts = pts_;
      pts_ += frameSize;
      if (avcodec_send_frame(context_, frame_) < 0) return 0;
      while (avcodec_receive_packet(context_, packet_) == 0) {
        bytes += static_cast<std::size_t>(packet_->size);
        av_packet_unref(packet_);
      }
    }
    return bytes;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::int64_t pts_ = 0;
  bool ok_ = false;
};

void BM_AacEldBesideFFmpegAac(benchmark::State& state) {
  // One second, a whole number of both encoders' frames (480 and 1024 samples).
  const std::vector<float> pcm = tavrel::testing::musicLike(kChannels, 15 * 3200);
  const double seconds = static_cast<double>(pcm.size() / kChannels) / kRate;
  auto ours = tavrel::AacEldEncoder::make(kChannels, kBitrate);
  FFmpegAac theirs;
  if (!ours || !theirs.ok()) {
    state.SkipWithError("an encoder would not open");
    return;
  }
  std::vector<double> ourTimes;
  std::vector<double> theirTimes;
  std::vector<tavrel::Bytes> packets;
  std::size_t ourBytes = 0;
  for (auto _ : state) {
    packets.clear();
    double started = cpuSeconds();
    ours->encode(pcm, packets);
    ourTimes.push_back(secondsSince(started));
    for (const auto& p : packets) ourBytes += p.size();

    started = cpuSeconds();
    benchmark::DoNotOptimize(theirs.encode(pcm));
    theirTimes.push_back(secondsSince(started));
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ourTimes.size(); ++i) ratios.push_back(theirTimes[i] / ourTimes[i]);
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["ours_x_realtime"] = seconds / median(ourTimes);
  state.counters["ffmpeg_aac_x_realtime"] = seconds / median(theirTimes);
  state.counters["ours_vs_ffmpeg"] = median(ratios);  // above 1: ours is faster
  state.counters["ours_kbps"] = static_cast<double>(ourBytes) * 8 / 1000 / (seconds * static_cast<double>(ourTimes.size()));
}
BENCHMARK(BM_AacEldBesideFFmpegAac)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
