// The phone's microphone into the virtual microphone, measured on a private PipeWire:
//   - under load: bursts of a tone sent as the phone sends them (AAC-ELD, mono 32 kbit/s, a
//     bundle every 20 ms), for 60 s (TAVREL_MIC_BENCH_SECONDS) while busy loops of the
//     benchmark's own keep the machine loaded (TAVREL_MIC_BENCH_LOAD, 16 by default, ended by
//     their pids), each recorded from the node. Two roads take the same bundles at the same
//     moments, side by side: the host's virtual microphone (its jitter buffer and decoder on
//     the sound server's cycles), and the bare road: the bundles decoded by FFmpeg as they
//     arrive and played through a plain source node of the benchmark's own, with no jitter
//     buffer. For each: the dropouts inside the bursts (gaps in the tone, and steps where the
//     waveform jumps) with the milliseconds of tone lost, and the time from the arrival of a
//     burst's first bundle at the host to its first loud samples at the recorder (p50, p99).
//     Goal: no dropout, and the host's p50 within 30 ms of its jitter buffer's target plus the
//     graph's quantum. The players and recorders are plain PipeWire clients, real-time as
//     PipeWire's own are.
//   - decode cost per second of audio: the sink's whole road (jitter buffer, decoder, PCM
//     buffer, the device's pull) on virtual time, beside bare FFmpeg decode of the same packets.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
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
#include "platform/system/priority_inheriting_mutex.h"
#include "tests/support/child_process.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using bench::BenchAudioStream;

constexpr double kMicGoalMarginMs = 30;
// A burst cycle: 11 bundles of silence, then 5 of a tone (100 ms in 320 ms); the onsets are far
// enough apart for each to be told from the last one whatever the latency below 300 ms.
constexpr std::size_t kQuietBundles = 11;
constexpr std::size_t kLoudBundles = 5;
constexpr std::size_t kBundleFrames = 960;
constexpr std::size_t kBurstFrames = kLoudBundles * kBundleFrames;
constexpr std::uint64_t kMatchWindowNanos = 300'000'000;
constexpr float kLoud = 0.1f;
// Inside a burst, leaving its edges (the codec's ramps) aside, the tone is judged in 1 ms windows:
// one whose peak stays under kGap lost its tone. The tone's own steps are below 0.03 a sample;
// one of more than kStep is a jump in the waveform, which is heard as a click.
constexpr std::size_t kEdgeFrames = 240;
constexpr std::size_t kWindowFrames = 48;
constexpr float kGap = 0.2f;
constexpr float kStep = 0.15f;

double environmentNumber(const char* name, double fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  char* end = nullptr;
  const double number = std::strtod(value, &end);
  return end && *end == '\0' && number > 0 ? number : fallback;
}

struct PhoneStream {
  AudioStreamFormat format;
  std::vector<AudioBundle> bundles;
  std::vector<bool> onset;  // the bundle starts a burst
};

PhoneStream makePhoneStream(std::size_t cycles) {
  PhoneStream made;
  auto encoder = *AacEldEncoder::make(1, 32'000);
  made.format = encoder.format();
  std::vector<float> samples;
  for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
    samples.insert(samples.end(), kQuietBundles * kBundleFrames, 0.0f);
    for (std::size_t i = 0; i < kBurstFrames; ++i) {
      const double phase = 2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48'000;
      samples.push_back(static_cast<float>(0.5 * std::sin(phase)));
    }
  }
  // A bundle of silence after the last burst, so that its last packets are flushed.
  samples.insert(samples.end(), kBundleFrames, 0.0f);
  std::vector<Bytes> packets;
  encoder.encode(samples, packets);
  for (std::size_t i = 0; i + 1 < packets.size(); i += 2) {
    const std::size_t index = made.bundles.size();
    made.bundles.push_back({static_cast<std::uint32_t>(index), 0, {packets[i], packets[i + 1]}});
    made.onset.push_back(index % (kQuietBundles + kLoudBundles) == kQuietBundles);
  }
  return made;
}

// Everything a recorder heard, with the moment each block was handed over; the room is taken
// before the run, so the recorder's real-time thread never allocates.
class Recording {
 public:
  explicit Recording(std::size_t frames) {
    samples_.reserve(frames);
    blocks_.reserve(frames / 16);
  }
  void take(std::span<const float> in, std::uint64_t nowNanos) {
    std::lock_guard lock(mutex_);
    if (samples_.size() + in.size() > samples_.capacity() || blocks_.size() == blocks_.capacity()) return;
    blocks_.push_back({samples_.size(), in.size(), nowNanos});
    samples_.insert(samples_.end(), in.begin(), in.end());
  }
  bool heardAny() {
    std::lock_guard lock(mutex_);
    return !blocks_.empty();
  }

  struct Block {
    std::size_t first;
    std::size_t frames;
    std::uint64_t nanos;
  };
  struct Figures {
    std::size_t bursts = 0;
    std::size_t heard = 0;
    std::size_t gaps = 0;
    std::size_t steps = 0;
    double lostMs = 0;
    std::vector<double> latencies;
    double blockFrames = 0;
    double longestWaitMs = 0;  // the longest time between two blocks once bursts came: a stall
  };

  // The bursts sent at `arrivals`, found and judged.
  Figures judge(const std::vector<std::uint64_t>& arrivals) {
    std::lock_guard lock(mutex_);
    Figures figures;
    figures.bursts = arrivals.size();
    std::vector<double> sizes;
    for (const Block& block : blocks_) sizes.push_back(static_cast<double>(block.frames));
    figures.blockFrames = bench::percentileOf(sizes, 0.5);
    for (std::size_t i = 1; i < blocks_.size(); ++i) {
      if (arrivals.empty() || blocks_[i - 1].nanos < arrivals.front()) continue;  // from the first burst on
      figures.longestWaitMs =
          std::max(figures.longestWaitMs, static_cast<double>(blocks_[i].nanos - blocks_[i - 1].nanos) / 1e6);
    }
    std::vector<bool> matched(arrivals.size(), false);
    std::size_t quiet = 0, block = 0;
    for (std::size_t at = 0; at < samples_.size(); ++at) {
      if (std::abs(samples_[at]) <= kLoud) {
        ++quiet;
        continue;
      }
      const bool onset = quiet >= kBurstFrames;
      quiet = 0;
      if (!onset) continue;
      while (block + 1 < blocks_.size() && blocks_[block + 1].first <= at) ++block;
      const std::uint64_t heardAt = blocks_[block].nanos;
      std::optional<std::size_t> sent;
      for (std::size_t i = 0; i < arrivals.size() && arrivals[i] <= heardAt; ++i) sent = i;
      if (!sent || matched[*sent] || heardAt - arrivals[*sent] >= kMatchWindowNanos) continue;
      matched[*sent] = true;
      ++figures.heard;
      figures.latencies.push_back(static_cast<double>(heardAt - arrivals[*sent]) / 1e6);
      judgeBurst(at, figures);
    }
    // A burst never heard is one gap, its whole tone lost.
    for (const bool found : matched) {
      if (found) continue;
      ++figures.gaps;
      figures.lostMs += static_cast<double>(kBurstFrames - 2 * kEdgeFrames) / 48.0;
    }
    return figures;
  }

 private:
  void judgeBurst(std::size_t onset, Figures& figures) const {
    bool inGap = false;
    for (std::size_t at = onset + kEdgeFrames; at + kWindowFrames <= onset + kBurstFrames - kEdgeFrames;
         at += kWindowFrames) {
      float peak = 0;
      for (std::size_t i = at; i < at + kWindowFrames; ++i) {
        const float sample = i < samples_.size() ? samples_[i] : 0.0f;
        peak = std::max(peak, std::abs(sample));
        if (i > 0 && i < samples_.size() && std::abs(sample - samples_[i - 1]) > kStep) ++figures.steps;
      }
      const bool lost = peak < kGap;
      if (lost) figures.lostMs += static_cast<double>(kWindowFrames) / 48.0;
      if (lost && !inGap) ++figures.gaps;
      inGap = lost;
    }
  }

  std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<Block> blocks_;
};

// The threads of this process that run at real-time priority, as "name:priority".
std::string realTimeThreads() {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name's closing parenthesis: fields 3 onwards; the real-time priority is 40 and
    // the policy 41 (0 is an ordinary thread).
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    int priority = 0, policy = 0;
    for (int i = 3; i <= 41 && fields >> field; ++i) {
      if (i == 40) priority = std::stoi(field);
      if (i == 41) policy = std::stoi(field);
    }
    if (policy == 1 || policy == 2) {
      if (!found.empty()) found += ", ";
      found += text.substr(open + 1, close - open - 1) + ":" + std::to_string(priority);
    }
  }
  return found.empty() ? "none" : found;
}

double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

void BM_MicUnderLoad(benchmark::State& state) {
  auto* pw = bench::privatePipeWire();
  auto server = bench::privateSoundServer();
  if (!server) {
    state.SkipWithError("no private PipeWire");
    return;
  }
  const double seconds = environmentNumber("TAVREL_MIC_BENCH_SECONDS", 60);
  const auto busyLoops = static_cast<std::size_t>(environmentNumber("TAVREL_MIC_BENCH_LOAD", 16));
  const double cycleSeconds = static_cast<double>(kQuietBundles + kLoudBundles) * 0.02;
  const PhoneStream stream = makePhoneStream(static_cast<std::size_t>(std::ceil(seconds / cycleSeconds)));
  const std::size_t room = static_cast<std::size_t>((seconds + 10) * 48'000);
  for (auto _ : state) {
    ThreadPool pool(2);
    auto sink = HostVirtualMicSink::make({pool.makeQueue("quolm.tavrel.micsink"), server});
    sink->arm();
    sink->setFormat(stream.format);
    Recording ours(room), bare(room);
    auto oursRecorder = BenchAudioStream::open(pw->remote(),
                                               {.kind = BenchAudioStream::Kind::nodeReader, .channels = 1,
                                                .name = "tavrel-bench-recorder", .target = SoundServer::microphoneNodeName,
                                                .realTime = true},
                                               {}, [&](auto in, auto now) { ours.take(in, now); });
    // The bare road: decoded at arrival into a plain source, behind a lock that lends the source's
    // real-time priority to the sender, as the sink's does.
    PriorityInheritingMutex mutex;
    std::deque<float> pending;
    std::atomic<bool> barePulled{false};
    std::size_t bareStarved = 0;
    testing::AacOracle decoder(ByteView(stream.format.magicCookie));
    auto source = BenchAudioStream::open(
        pw->remote(),
        {.kind = BenchAudioStream::Kind::source, .channels = 1, .name = "tavrel-bench-bare-mic", .realTime = true},
        [&](std::span<float> out, std::uint64_t) {
          barePulled = true;
          std::lock_guard lock(mutex);
          for (float& sample : out) {
            if (pending.empty()) break;
            sample = pending.front();
            pending.pop_front();
          }
        },
        {});
    auto bareRecorder = BenchAudioStream::open(pw->remote(),
                                               {.kind = BenchAudioStream::Kind::nodeReader, .channels = 1,
                                                .name = "tavrel-bench-bare-recorder", .target = "tavrel-bench-bare-mic",
                                                .realTime = true},
                                               {}, [&](auto in, auto now) { bare.take(in, now); });
    if (!sink->isArmed() || !decoder.opened() || !oursRecorder || !source || !bareRecorder ||
        !bench::waitFor([&] { return ours.heardAny() && bare.heardAny() && barePulled.load(); }, 10s)) {
      state.SkipWithError("the roads did not start");
      return;
    }
    std::vector<testing::ChildProcess> load;
    for (std::size_t i = 0; i < busyLoops; ++i) {
      if (auto loop = testing::ChildProcess::start({"sh", "-c", "while :; do :; done"})) load.push_back(std::move(*loop));
    }
    // The phone's bundles in real time, the same to both roads at the same moment.
    std::vector<std::uint64_t> arrivals;
    std::vector<double> targets, lateness;
    std::size_t taken = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < stream.bundles.size(); ++i) {
      const auto due = start + i * 20ms;
      std::this_thread::sleep_until(due);
      lateness.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
      const AudioBundle& bundle = stream.bundles[i];
      if (stream.onset[i]) arrivals.push_back(bench::monotonicNanos());
      sink->receive(bundle);
      for (const Bytes& packet : bundle.packets) decoder.decode(ByteView(packet));
      if (!decoder.samples().empty()) {
        const std::vector<float>& decoded = decoder.samples()[0];
        std::lock_guard lock(mutex);
        if (pending.empty() && taken > 0) ++bareStarved;
        pending.insert(pending.end(), decoded.begin() + static_cast<std::ptrdiff_t>(taken), decoded.end());
        taken = decoded.size();
      }
      if (i % 50 == 25) targets.push_back(sink->jitterTargetMillis());
    }
    std::this_thread::sleep_for(500ms);  // the last burst's way through
    const double loadNow = loadAverage();
    const std::string realTime = realTimeThreads();
    const std::size_t started = load.size();
    load.clear();
    const auto counters = sink->counters();
    oursRecorder.reset();
    bareRecorder.reset();
    source.reset();
    sink->stop();

    const auto o = ours.judge(arrivals), b = bare.judge(arrivals);
    const double target = bench::percentileOf(targets, 0.5);
    const double quantumMs = o.blockFrames / 48.0;
    const double goal = target + quantumMs + kMicGoalMarginMs;
    const double oursP50 = bench::percentileOf(o.latencies, 0.5), bareP50 = bench::percentileOf(b.latencies, 0.5);
    const bool met = o.gaps == 0 && o.steps == 0 && o.heard == o.bursts && oursP50 <= goal;
    std::printf("\nmicrophone under load: %.0f s, %zu busy loops of its own (1-minute load average at the end %.1f on "
                "%u cores, other work included), %zu bursts of %zu ms of tone\n",
                seconds, started, loadNow, std::thread::hardware_concurrency(),
                o.bursts, kBurstFrames / 48);
    std::printf("  %-24s %6s %9s %6s %13s %8s %8s\n", "road", "heard", "dropouts", "steps", "tone lost ms", "p50 ms",
                "p99 ms");
    const auto row = [](const char* name, const Recording::Figures& f) {
      std::printf("  %-24s %6zu %9zu %6zu %13.0f %8.1f %8.1f\n", name, f.heard, f.gaps, f.steps, f.lostMs,
                  bench::percentileOf(f.latencies, 0.5), bench::percentileOf(f.latencies, 0.99));
    };
    row("bare PipeWire source", b);
    row("host virtual microphone", o);
    std::printf("  p50 ratio host/bare %.2f; goal: no dropout and p50 <= jitter target %.0f ms + quantum %.1f ms + "
                "%.0f ms = %.1f ms: %s\n",
                bareP50 > 0 ? oursP50 / bareP50 : 0.0, target, quantumMs, kMicGoalMarginMs, goal,
                met ? "met" : "MISSED");
    std::printf("  sink: underruns %lld frames, overruns %lld, jitter dropped %lld; bare source starved %zu times\n",
                static_cast<long long>(counters.underruns), static_cast<long long>(counters.overruns),
                static_cast<long long>(counters.jitterDropped), bareStarved);
    std::printf("  the sender (an ordinary thread, as the host's receiving one is) late by p50 %.1f ms, p99 %.1f ms, "
                "at most %.0f ms; the longest wait between two recorded blocks: bare %.0f ms, host %.0f ms\n",
                bench::percentileOf(lateness, 0.5), bench::percentileOf(lateness, 0.99),
                bench::percentileOf(lateness, 1.0), b.longestWaitMs, o.longestWaitMs);
    std::printf("  threads at real-time priority (name:priority): %s\n\n", realTime.c_str());
    std::fflush(stdout);

    state.counters["dropouts"] = static_cast<double>(o.gaps + o.steps);
    state.counters["bare_dropouts"] = static_cast<double>(b.gaps + b.steps);
    state.counters["lost_ms"] = o.lostMs;
    state.counters["bare_lost_ms"] = b.lostMs;
    state.counters["p50_ms"] = oursP50;
    state.counters["p99_ms"] = bench::percentileOf(o.latencies, 0.99);
    state.counters["bare_p50_ms"] = bareP50;
    state.counters["goal_p50_ms"] = goal;
    state.counters["ratio"] = bareP50 > 0 ? oursP50 / bareP50 : 0;
  }
}
BENCHMARK(BM_MicUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MicDecodeCostPerAudioSecond(benchmark::State& state) {
  static const PhoneStream stream = makePhoneStream(30);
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
