// The client pipeline's cost beside a bare x265 session on the same pictures.
//
// The pipeline side takes a full-display captured picture, 256 points larger than the
// client's region on each axis, through the frame gates, the crop into the encoder's pool,
// H265Encoder (its waiting queue and session) and the encoded-frame bookkeeping. The bare
// side copies the same region's worth of pixels into a pooled buffer and hands it to an x265
// session with the settings H265Encoder uses, at the stream's bit rate. Both keep 3 frames in
// flight.
//
// BM_PipelineBesideRawX265: frames per second of both, run in alternating batches inside one
// benchmark so that machine load hits both alike; `overhead_pct` is how much longer the
// pipeline takes for a batch than the bare batch beside it (median of the rounds' ratios,
// with their quartiles to show the noise; goal: under 3).
//
// BM_CaptureToFirstDatagram: one frame at a time, the time from handing a captured picture to
// the pipeline until the first datagram of its encoded frame (codec record cut into LAN
// datagrams) is sent on a loopback UDP socket, beside the bare session's time from the copy
// to its encoded output; the two take turns going first. `added_p50_ms` and `added_p99_ms`
// are the differences of the medians and of the 99th percentiles (goal: p50 under 2);
// `added_paired_p50_ms`, the median of the frames' own differences, is the steadier reading
// on a busy machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/manual_scheduler.h"
#include "base/thread_pool.h"
#include "base/uuid.h"
#include "core/media/h265_encoder.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/udp_video_framing.h"
#include "host/capture/host_client_pipeline.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel {
namespace {

constexpr int kPictures = 60;
constexpr int kBatch = 30;
constexpr int kWindow = H265Encoder::maxFramesInFlight;
constexpr int kMargin = 256;

using Clock = std::chrono::steady_clock;

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Captured pictures come in the layout the encoder prefers, as the capture delivers them.
std::vector<std::shared_ptr<const PixelBuffer>> pictures(PixelFormat format, int width, int height) {
  std::vector<std::shared_ptr<const PixelBuffer>> out;
  for (int i = 0; i < kPictures; ++i) {
    auto picture = PixelBuffer::make(format, width, height);
    drawTestPattern(*picture, i);
    out.push_back(std::move(picture));
  }
  return out;
}

// The region of `from` at (x, y) the size of `to`, as the capture would hand it over.
void copyRegion(const PixelBuffer& from, PixelBuffer& to, int x, int y) {
  for (int plane = 0; plane < to.planeCount(); ++plane) {
    const int rows = to.planeHeight(plane);
    const auto bytes = static_cast<std::size_t>(to.planeRowBytes(plane));
    const int rowOffset = plane == 0 ? y : y / 2;
    // NV12's pairs put a chroma column at the luma's byte offset; I420's planes at half of it.
    const int byteOffset = plane == 0 || from.format() == PixelFormat::nv12 ? x : x / 2;
    for (int row = 0; row < rows; ++row) {
      std::memcpy(to.plane(plane) + static_cast<std::ptrdiff_t>(row) * to.stride(plane),
                  from.plane(plane) + static_cast<std::ptrdiff_t>(row + rowOffset) * from.stride(plane) + byteOffset,
                  bytes);
    }
  }
}

class Window {
 public:
  void acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outstanding_ < kWindow; });
    ++outstanding_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    --outstanding_;
    changed_.notify_all();
  }
  void drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int outstanding_ = 0;
};

// A bare session with the settings H265Encoder gives its own, at the bit rate the pipeline's
// stream runs at: the rate sets the quantiser, and with it the encoder's work.
std::unique_ptr<EncoderSession> openRaw(EncoderBackend& backend, int width, int height, std::int64_t bitrate) {
  using namespace encoder_property;
  auto session = backend.createSession({width, height, true});
  if (!session || bitrate <= 0) return nullptr;
  for (const EncoderProperty& property : std::vector<EncoderProperty>{
           RealTime{true}, AllowFrameReordering{false}, ExpectedFrameRate{60}, MaxKeyFrameInterval{600},
           MaxKeyFrameIntervalDuration{10.0}, ProfileLevel{}, AverageBitRate{bitrate},
           DataRateLimits{static_cast<double>(bitrate) * 1.5 / 8.0, 1.0}}) {
    if ((*session)->setProperty(property) != VideoStatus::ok) return nullptr;
  }
  if ((*session)->prepareToEncode() != VideoStatus::ok) return nullptr;
  return std::move(*session);
}

Task<std::expected<void, std::string>> captureRuns() { co_return std::expected<void, std::string>{}; }

// A streaming LAN pipeline whose client region is width x height at (kMargin/2, kMargin/2) of
// a display kMargin larger on each axis, captured at one pixel per point.
struct PipelineUnderTest {
  ThreadPool threads{2};
  ManualScheduler main;
  std::shared_ptr<H265Encoder> encoder;
  std::shared_ptr<HostClientPipeline> pipeline;

  bool start(std::shared_ptr<EncoderBackend> backend, int width, int height,
             std::function<void(const VideoFrameData&)> sendVideo) {
    encoder = H265Encoder::make(std::move(backend), threads);
    HostClientPipeline::Callbacks callbacks;
    callbacks.sendVideo = std::move(sendVideo);
    DisplayInfo display;
    display.displayID = 1;
    display.boundsWidth = width + kMargin;
    display.boundsHeight = height + kMargin;
    callbacks.getDisplayInfo = [display] { return std::optional(display); };
    callbacks.ensureSharedCapture = [] { return captureRuns(); };
    pipeline = HostClientPipeline::make(HostClientID{Uuid::random()}, RateControlProfile::lan, encoder,
                                        main, threads, std::move(callbacks));
    pipeline->bindEncoderCallbacks();
    pipeline->captureOrigin = {kMargin / 2, kMargin / 2};
    pipeline->captureSizePoints = {static_cast<double>(width), static_cast<double>(height)};
    pipeline->visibleSizePoints = pipeline->captureSizePoints;
    pipeline->capturePixelWidth = width;
    pipeline->capturePixelHeight = height;
    pipeline->hasVideoRoute = true;
    {
      // The bench's thread plays the main actor for the calls bound to it.
      detail::RunScope onMain(&main);
      pipeline->startStreaming(false);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!pipeline->streamingActive() && Clock::now() < deadline) {
      main.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pipeline->streamingActive();
  }

  void offer(const std::shared_ptr<const PixelBuffer>& picture, std::int64_t index, int width, int height) {
    const std::vector<Rect> everything{{{0, 0}, {static_cast<double>(width + kMargin), static_cast<double>(height + kMargin)}}};
    pipeline->ingestPicture(picture, MediaTime::make(index * 10, 600), MediaTime::make(10, 600), everything);
  }

  ~PipelineUnderTest() {
    if (pipeline) {
      detail::RunScope onMain(&main);
      pipeline->stop();
    }
    // The encoder tears its session down on its queue; the pipeline and the encoder go once
    // nothing of theirs is left to run.
    const auto settle = [this](const auto& held) {
      for (int i = 0; i < 400 && held.use_count() > 1; ++i) {
        main.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    settle(pipeline);
    pipeline.reset();
    settle(encoder);
    encoder.reset();
    main.runUntilIdle();
  }
};

void BM_PipelineBesideRawX265(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  auto backend = std::make_shared<X265EncoderBackend>();
  const auto sources = pictures(backend->preferredPixelFormat(), width + kMargin, height + kMargin);

  PixelBufferPool rawPool(backend->preferredPixelFormat(), width, height, H265Encoder::poolSize);
  Window rawWindow;

  Window ourWindow;
  PipelineUnderTest ours;
  const bool started = ours.start(backend, width, height, [&](const VideoFrameData&) { ourWindow.release(); });
  auto raw = started ? openRaw(*backend, width, height, ours.encoder->currentBitrate()) : nullptr;
  if (!raw) {
    state.SkipWithError("no encoder session");
    return;
  }

  std::int64_t rawFrame = 0;
  std::int64_t ourFrame = 0;
  Clock::duration rawTime{};
  Clock::duration ourTime{};
  const auto runRaw = [&] {
    const auto started = Clock::now();
    for (int i = 0; i < kBatch; ++i, ++rawFrame) {
      rawWindow.acquire();
      auto buffer = rawPool.take();
      copyRegion(*sources[static_cast<std::size_t>(rawFrame % kPictures)], *buffer, kMargin / 2, kMargin / 2);
      raw->encode(buffer, MediaTime::make(rawFrame * 10, 600), MediaTime::make(10, 600), false,
                  [&, buffer](VideoStatus, std::optional<EncodedSample>) mutable {
                    rawPool.give(std::move(buffer));
                    rawWindow.release();
                  });
      // Only the handler holds it now, so the pool takes it back (a held one is let go).
      buffer.reset();
    }
    rawWindow.drain();
    rawTime += Clock::now() - started;
  };
  const auto runOurs = [&] {
    const auto started = Clock::now();
    for (int i = 0; i < kBatch; ++i, ++ourFrame) {
      ourWindow.acquire();
      ours.offer(sources[static_cast<std::size_t>(ourFrame % kPictures)], ourFrame, width, height);
    }
    ourWindow.drain();
    ourTime += Clock::now() - started;
  };

  std::vector<double> overheads;
  bool rawFirst = true;
  for (auto _ : state) {
    const auto rawBefore = rawTime;
    const auto ourBefore = ourTime;
    if (rawFirst) {
      runRaw();
      runOurs();
    } else {
      runOurs();
      runRaw();
    }
    rawFirst = !rawFirst;
    overheads.push_back((secondsOf(ourTime - ourBefore) / secondsOf(rawTime - rawBefore) - 1.0) * 100.0);
  }

  state.counters["raw_fps"] = static_cast<double>(rawFrame) / secondsOf(rawTime);
  state.counters["ours_fps"] = static_cast<double>(ourFrame) / secondsOf(ourTime);
  state.counters["overhead_pct"] = percentile(overheads, 0.5);
  state.counters["overhead_p25_pct"] = percentile(overheads, 0.25);
  state.counters["overhead_p75_pct"] = percentile(overheads, 0.75);
  state.counters["goal_pct"] = 3;
  state.counters["shed"] = static_cast<double>(ours.pipeline->handoffShedCounter().drain().count);
  state.SetItemsProcessed(rawFrame + ourFrame);
}
BENCHMARK(BM_PipelineBesideRawX265)
    ->ArgNames({"width", "height"})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A loopback UDP socket that stands for the client's media route.
class LoopbackDatagrams {
 public:
  LoopbackDatagrams() {
    receiver_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &length);
    ::connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~LoopbackDatagrams() {
    ::close(sender_);
    ::close(receiver_);
  }
  // Sends the first datagram of the frame's record; the rest are of no interest here.
  void sendFirst(const VideoFrameData& frame, std::uint32_t sequence) {
    const Bytes body = TavrelBinaryCodec::encodeVideoFrame(frame, std::nullopt, TavrelMessageType::videoFrame);
    auto datagrams = UDPVideoFraming::fragment(ByteView(body.data(), body.size()), frame.isKeyFrame, sequence,
                                               TavrelConstants::udpVideoMarker, std::nullopt,
                                               TavrelConstants::udpFragmentPayloadCapacity);
    if (!datagrams || datagrams->empty()) return;
    const ByteBuffer& first = datagrams->front();
    (void)::send(sender_, first.data(), first.size(), 0);
    char sink[2048];
    (void)::recv(receiver_, sink, sizeof sink, MSG_DONTWAIT);
  }

 private:
  int receiver_ = -1;
  int sender_ = -1;
};

void BM_CaptureToFirstDatagram(benchmark::State& state) {
  const int width = 1920;
  const int height = 1080;
  auto backend = std::make_shared<X265EncoderBackend>();
  const auto sources = pictures(backend->preferredPixelFormat(), width + kMargin, height + kMargin);
  PixelBufferPool rawPool(backend->preferredPixelFormat(), width, height, H265Encoder::poolSize);

  LoopbackDatagrams wire;
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  Clock::time_point arrivedAt;
  std::uint32_t sequence = 0;
  PipelineUnderTest ours;
  const bool started = ours.start(backend, width, height, [&](const VideoFrameData& frame) {
    wire.sendFirst(frame, sequence++);
    std::lock_guard lock(mutex);
    arrivedAt = Clock::now();
    arrived = true;
    changed.notify_all();
  });
  auto raw = started ? openRaw(*backend, width, height, ours.encoder->currentBitrate()) : nullptr;
  if (!raw) {
    state.SkipWithError("no encoder session");
    return;
  }
  const auto waitArrival = [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return arrived; });
    arrived = false;
    return arrivedAt;
  };

  std::vector<double> ourMs;
  std::vector<double> rawMs;
  std::int64_t frame = 0;
  const auto runOurs = [&](const std::shared_ptr<const PixelBuffer>& picture) {
    const auto t0 = Clock::now();
    ours.offer(picture, frame, width, height);
    ourMs.push_back(secondsOf(waitArrival() - t0) * 1000.0);
  };
  const auto runRaw = [&](const std::shared_ptr<const PixelBuffer>& picture) {
    const auto t0 = Clock::now();
    auto buffer = rawPool.take();
    copyRegion(*picture, *buffer, kMargin / 2, kMargin / 2);
    raw->encode(buffer, MediaTime::make(frame * 10, 600), MediaTime::make(10, 600), false,
                [&, buffer](VideoStatus, std::optional<EncodedSample>) mutable {
                  rawPool.give(std::move(buffer));
                  std::lock_guard lock(mutex);
                  arrivedAt = Clock::now();
                  arrived = true;
                  changed.notify_all();
                });
    // Only the handler holds it now, so the pool takes it back: a fresh buffer a frame
    // would charge the bare side with clearing 3 MB.
    buffer.reset();
    rawMs.push_back(secondsOf(waitArrival() - t0) * 1000.0);
  };
  for (auto _ : state) {
    const auto& picture = sources[static_cast<std::size_t>(frame % kPictures)];
    // Turns going first, so that neither side always meets the caches the other left.
    if (frame % 2 == 0) {
      runOurs(picture);
      runRaw(picture);
    } else {
      runRaw(picture);
      runOurs(picture);
    }
    ++frame;
  }
  state.counters["ours_p50_ms"] = percentile(ourMs, 0.5);
  state.counters["ours_p99_ms"] = percentile(ourMs, 0.99);
  state.counters["raw_p50_ms"] = percentile(rawMs, 0.5);
  state.counters["raw_p99_ms"] = percentile(rawMs, 0.99);
  state.counters["added_p50_ms"] = percentile(ourMs, 0.5) - percentile(rawMs, 0.5);
  state.counters["added_p99_ms"] = percentile(ourMs, 0.99) - percentile(rawMs, 0.99);
  // The median of each frame's own difference: the two runs of a frame are moments apart, so
  // load that comes and goes over the run mostly cancels out of it.
  std::vector<double> added(ourMs.size());
  for (std::size_t i = 0; i < added.size(); ++i) added[i] = ourMs[i] - rawMs[i];
  state.counters["added_paired_p50_ms"] = percentile(added, 0.5);
  state.counters["goal_added_p50_ms"] = 2;
  state.SetItemsProcessed(frame);
}
BENCHMARK(BM_CaptureToFirstDatagram)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel
