// The phone's microphone into the virtual microphone, measured on a private PipeWire:
//   - mouth to recording: bursts of a tone sent as the phone sends them (AAC-ELD, mono
//     32 kbit/s, a bundle every 20 ms) and recorded from the node; the time from the arrival
//     of a burst's first bundle at the host to its first loud samples at the recorder (p50,
//     goal under 40 ms). Beside it the bare road: the same bundles decoded by FFmpeg as they
//     arrive and played through a plain source node of the benchmark's own, with no jitter
//     buffer. Beside the figures: what the sink's buffers did (starved, overfull, trimmed) and
//     the bare source's backlog, which tell a slow road from a loaded machine.
//   - decode cost per second of audio: the sink's whole road (jitter buffer, decoder, PCM
//     buffer, the device's pull) on virtual time, beside bare FFmpeg decode of the same packets.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "base/manual_scheduler.h"
#include "base/thread_pool.h"
#include "bench/bench_audio_streams.h"
#include "bench/bench_waits.h"
#include "core/media/aac_eld_encoder.h"
#include "core/media/aac_eld_test_support.h"
#include "host/services/host_virtual_mic_sink.h"
#include "platform/audio/sim/sim_sound_server.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using bench::BenchAudioStream;
using bench::OnsetWatch;

constexpr double kMicGoalMs = 40;
// A burst cycle: 11 bundles of silence, then 5 of a tone (320 ms); the onsets are far enough
// apart for each to be told from the last one whatever the latency below 300 ms.
constexpr std::size_t kQuietBundles = 11;
constexpr std::size_t kLoudBundles = 5;
constexpr std::size_t kCycles = 30;
constexpr std::uint64_t kMatchWindowNanos = 300'000'000;

struct PhoneStream {
  AudioStreamFormat format;
  std::vector<AudioBundle> bundles;
  std::vector<bool> onset;  // the bundle starts a burst
};

const PhoneStream& phoneStream() {
  static const PhoneStream stream = [] {
    PhoneStream made;
    auto encoder = *AacEldEncoder::make(1, 32'000);
    made.format = encoder.format();
    constexpr std::size_t bundleFrames = 960;
    std::vector<float> samples;
    for (std::size_t cycle = 0; cycle < kCycles; ++cycle) {
      samples.insert(samples.end(), kQuietBundles * bundleFrames, 0.0f);
      for (std::size_t i = 0; i < kLoudBundles * bundleFrames; ++i) {
        const double phase = 2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48'000;
        samples.push_back(static_cast<float>(0.5 * std::sin(phase)));
      }
    }
    std::vector<Bytes> packets;
    encoder.encode(samples, packets);
    for (std::size_t i = 0; i + 1 < packets.size(); i += 2) {
      const std::size_t index = made.bundles.size();
      made.bundles.push_back({static_cast<std::uint32_t>(index), 0, {packets[i], packets[i + 1]}});
      made.onset.push_back(index % (kQuietBundles + kLoudBundles) == kQuietBundles);
    }
    return made;
  }();
  return stream;
}

// Sends the phone's stream in real time to `receive`, and gives back the latency of each burst:
// from its first bundle's arrival to the first block where `watch` heard it.
template <class Receive>
std::vector<double> sendBursts(Receive receive, OnsetWatch& watch, std::vector<double>* blockFrames = nullptr) {
  const PhoneStream& stream = phoneStream();
  std::vector<std::uint64_t> arrivals;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < stream.bundles.size(); ++i) {
    std::this_thread::sleep_until(start + i * 20ms);
    if (stream.onset[i]) arrivals.push_back(bench::monotonicNanos());
    receive(stream.bundles[i]);
  }
  std::this_thread::sleep_for(500ms);  // the last burst's way through
  std::vector<double> latencies;
  for (const auto& heard : watch.onsets()) {
    std::optional<std::uint64_t> sent;
    for (const std::uint64_t arrival : arrivals) {
      if (arrival <= heard.blockNanos) sent = arrival;
    }
    if (sent && heard.blockNanos - *sent < kMatchWindowNanos) {
      latencies.push_back(static_cast<double>(heard.blockNanos - *sent) / 1e6);
      if (blockFrames) blockFrames->push_back(static_cast<double>(heard.blockFrames));
    }
  }
  return latencies;
}

void BM_MicMouthToRecording(benchmark::State& state) {
  auto* pw = bench::privatePipeWire();
  auto server = bench::privateSoundServer();
  if (!server) {
    state.SkipWithError("no private PipeWire");
    return;
  }
  const PhoneStream& stream = phoneStream();
  std::vector<double> bare, ours, blocks, bareBacklog;
  for (auto _ : state) {
    {
      // The bare road: decoded at arrival into a plain source.
      std::mutex mutex;
      std::deque<float> pending;
      testing::AacOracle decoder(ByteView(stream.format.magicCookie));
      auto source = BenchAudioStream::open(
          pw->remote(), {.kind = BenchAudioStream::Kind::source, .channels = 1, .name = "tavrel-bench-bare-mic"},
          [&](std::span<float> out, std::uint64_t) {
            std::lock_guard lock(mutex);
            for (float& sample : out) {
              if (pending.empty()) break;
              sample = pending.front();
              pending.pop_front();
            }
          },
          {});
      OnsetWatch watch(1);
      auto recorder = BenchAudioStream::open(pw->remote(),
                                             {.kind = BenchAudioStream::Kind::nodeReader, .channels = 1,
                                              .name = "tavrel-bench-recorder", .target = "tavrel-bench-bare-mic"},
                                             {}, [&](auto in, auto now) { watch.take(in, now); });
      if (!decoder.opened() || !source || !recorder || !bench::waitFor([&] { return recorder->isStreaming(); }, 10s)) {
        state.SkipWithError("the bare road did not start");
        return;
      }
      std::size_t taken = 0;
      const auto heard = sendBursts(
          [&](const AudioBundle& bundle) {
            for (const Bytes& packet : bundle.packets) decoder.decode(ByteView(packet));
            if (decoder.samples().empty()) return;
            const std::vector<float>& decoded = decoder.samples()[0];
            std::lock_guard lock(mutex);
            bareBacklog.push_back(static_cast<double>(pending.size()));
            pending.insert(pending.end(), decoded.begin() + static_cast<std::ptrdiff_t>(taken), decoded.end());
            taken = decoded.size();
          },
          watch);
      bare.insert(bare.end(), heard.begin(), heard.end());
    }
    {
      ThreadPool pool(2);
      auto sink = HostVirtualMicSink::make({pool.makeQueue("quolm.tavrel.micsink"), server});
      sink->arm();
      sink->setFormat(stream.format);
      OnsetWatch watch(1);
      auto recorder = BenchAudioStream::open(
          pw->remote(),
          {.kind = BenchAudioStream::Kind::nodeReader, .channels = 1, .name = "tavrel-bench-recorder",
           .target = SoundServer::microphoneNodeName},
          {}, [&](auto in, auto now) { watch.take(in, now); });
      if (!sink->isArmed() || !recorder || !bench::waitFor([&] { return recorder->isStreaming(); }, 10s)) {
        state.SkipWithError("the virtual microphone did not start");
        return;
      }
      const auto heard = sendBursts([&](const AudioBundle& bundle) { sink->receive(bundle); }, watch, &blocks);
      ours.insert(ours.end(), heard.begin(), heard.end());
      // What the sink's buffers did meanwhile: starved (underruns), too full, or trimmed.
      const auto counters = sink->counters();
      state.counters["underruns"] = static_cast<double>(counters.underruns);
      state.counters["overruns"] = static_cast<double>(counters.overruns);
      state.counters["jitter_dropped"] = static_cast<double>(counters.jitterDropped);
      recorder.reset();
      sink->stop();
    }
  }
  const double bareP50 = bench::percentileOf(bare, 0.5), oursP50 = bench::percentileOf(ours, 0.5);
  state.counters["bursts_heard"] = static_cast<double>(ours.size());
  state.counters["bare_p50_ms"] = bareP50;
  state.counters["p50_ms"] = oursP50;
  state.counters["p99_ms"] = bench::percentileOf(ours, 0.99);
  state.counters["goal_p50_ms"] = kMicGoalMs;
  state.counters["bare_backlog_frames"] = bench::percentileOf(bareBacklog, 0.5);
  state.counters["recorder_block_frames"] = bench::percentileOf(blocks, 0.5);
  state.counters["ratio"] = bareP50 > 0 ? oursP50 / bareP50 : 0;
}
BENCHMARK(BM_MicMouthToRecording)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MicDecodeCostPerAudioSecond(benchmark::State& state) {
  const PhoneStream& stream = phoneStream();
  const double audioSeconds = static_cast<double>(stream.bundles.size()) * 0.02;
  double bareSeconds = 0, oursSeconds = 0;
  for (auto _ : state) {
    {
      testing::AacOracle decoder(ByteView(stream.format.magicCookie));
      const auto start = std::chrono::steady_clock::now();
      for (const auto& bundle : stream.bundles) {
        for (const Bytes& packet : bundle.packets) decoder.decode(ByteView(packet));
      }
      benchmark::DoNotOptimize(decoder.samples().data());
      bareSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    {
      // Virtual time: the bundles and the device's 20 ms pulls come as fast as they are handled.
      ManualScheduler scheduler;
      auto server = std::make_shared<SimSoundServer>();
      auto sink = HostVirtualMicSink::make({scheduler.makeQueue("quolm.tavrel.micsink"), server});
      sink->arm();
      sink->setFormat(stream.format);
      const auto start = std::chrono::steady_clock::now();
      for (const auto& bundle : stream.bundles) {
        sink->receive(bundle);
        scheduler.advance(0.02);
        benchmark::DoNotOptimize(server->recordMicrophone(960).data());
      }
      oursSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  const double n = static_cast<double>(state.iterations()) * audioSeconds;
  state.counters["bare_ms_per_audio_s"] = bareSeconds / n * 1000;
  state.counters["sink_ms_per_audio_s"] = oursSeconds / n * 1000;
  state.counters["ratio"] = bareSeconds > 0 ? oursSeconds / bareSeconds : 0;
}
BENCHMARK(BM_MicDecodeCostPerAudioSecond)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel
