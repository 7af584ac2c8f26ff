#include "platform/video/linux/x265_encoder_backend.h"

#include <x265.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/system/cpu_mask.h"
#include "platform/system/stillness_watch.h"
#include "platform/video/codec_worker.h"
#include "platform/video/encoder_session_rules.h"
#include "platform/video/hevc_nal_units.h"
#include "platform/video/hevc_picture_crop.h"
#include "platform/video/linux/picture_scaler.h"
#include "platform/video/linux/qp_rate_controller.h"

namespace tavrel {
namespace {

using namespace encoder_property;

// The library's coding-tree size; it also refuses pictures smaller than one tree each way.
constexpr int kCodingTreeSize = 32;
// About three days at 60 frames a second; small enough that the library's sums on it stay
// within an int.
constexpr int kLibraryKeyFrameInterval = 1 << 24;

// `small` copied into the top-left of `padded`, its last column and row repeated to the
// edges (what the decoder crops away again; repeating keeps the padding cheap to code).
void padInto(const PixelBuffer& small, PixelBuffer& padded) {
  for (int i = 0; i < 3; ++i) {
    const int rowBytes = small.planeRowBytes(i);
    const int paddedRowBytes = padded.planeRowBytes(i);
    for (int row = 0; row < padded.planeHeight(i); ++row) {
      const int sourceRow = std::min(row, small.planeHeight(i) - 1);
      const std::uint8_t* from = small.plane(i) + static_cast<std::ptrdiff_t>(sourceRow) * small.stride(i);
      std::uint8_t* to = padded.plane(i) + static_cast<std::ptrdiff_t>(row) * padded.stride(i);
      std::memcpy(to, from, static_cast<std::size_t>(rowBytes));
      std::memset(to + rowBytes, from[rowBytes - 1], static_cast<std::size_t>(paddedRowBytes - rowBytes));
    }
  }
}

// The NAL unit without the 4-byte length the library puts before it (Annex B output is off,
// so there is never a start code to look for).
ByteView nalBody(const x265_nal& nal) {
  ByteView bytes(nal.payload, nal.sizeBytes);
  return bytes.size() > 4 ? bytes.subspan(4) : ByteView{};
}

class X265EncoderSession final : public EncoderSession {
 public:
  X265EncoderSession(const EncoderSessionSpec& spec, const X265EncoderOptions& options,
                     std::shared_ptr<WakefulCores> wakefulCores, std::shared_ptr<X265PreparedEncoders> prepared,
                     std::shared_ptr<std::atomic<std::int64_t>> convertedPictures,
                     std::shared_ptr<std::atomic<std::int64_t>> fastPictures)
      : width_(spec.width),
        height_(spec.height),
        codedWidth_(std::max(spec.width, kCodingTreeSize)),
        codedHeight_(std::max(spec.height, kCodingTreeSize)),
        options_(options),
        prepared_(std::move(prepared)),
        convertedPictures_(std::move(convertedPictures)),
        fastPictures_(std::move(fastPictures)),
        stillness_(std::move(wakefulCores), options.stillness),
        rateController_(static_cast<double>(spec.width) * spec.height),
        worker_("tavrel-x265") {
    rateController_.setAverageBitsPerSecond(static_cast<double>(options.defaultBitsPerSecond));
  }

  ~X265EncoderSession() override { invalidate(); }

  VideoStatus setProperty(const EncoderProperty& property) override {
    std::lock_guard lock(mutex_);
    if (invalidated_) return VideoStatus::invalidSession;
    const VideoStatus status = rules_.apply(property);
    if (status == VideoStatus::ok) std::visit([this](const auto& value) { apply(value); }, property);
    return status;
  }

  std::expected<std::string, VideoStatus> encoderIdentity() const override {
    std::lock_guard lock(mutex_);
    if (invalidated_) return std::unexpected(VideoStatus::invalidSession);
    return std::string("x265 ") + x265_version_str + " (ultrafast, zerolatency)";
  }

  VideoStatus prepareToEncode() override {
    std::lock_guard lock(mutex_);
    if (invalidated_) return VideoStatus::invalidSession;
    return library_ ? VideoStatus::ok : openLocked();
  }

  VideoStatus encode(std::shared_ptr<const PixelBuffer> picture, MediaTime presentationTime, MediaTime duration,
                     bool forceKeyFrame, EncodeHandler handler) override {
    if (!picture || !handler) return VideoStatus::badParameter;
    // The worker holds the lock for as long as a frame takes to encode: an open session hands
    // the next frame over without waiting for it (the worker checks the lock's state again).
    if (!open_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      if (invalidated_) return VideoStatus::invalidSession;
      if (!library_) {
        if (const VideoStatus opened = openLocked(); opened != VideoStatus::ok) return opened;
      }
    }
    // Held from the hand-over, so that the worker's own wake-up is quick too.
    Job job{std::move(picture), presentationTime, duration, forceKeyFrame, std::move(handler), stillness_.handedOver()};
    if (worker_.post([this, job = std::move(job)]() mutable { run(job); })) return VideoStatus::ok;
    stillness_.finished();
    return VideoStatus::invalidSession;
  }

  VideoStatus completeFrames() override {
    if (worker_.isCurrent()) return VideoStatus::wouldDeadlock;
    return worker_.waitIdle() ? VideoStatus::ok : VideoStatus::invalidSession;
  }

  void invalidate() override {
    {
      std::lock_guard lock(mutex_);
      invalidated_ = true;
      open_.store(false, std::memory_order_release);
    }
    worker_.stop();
    std::lock_guard lock(mutex_);
    // Its picture store is warm: the next session of this size takes it over.
    if (prepared_ && library_ && libraryHealthy_) prepared_->giveBack(libraryKey_, std::move(library_));
    closeLocked();
  }

 private:
  struct Job {
    std::shared_ptr<const PixelBuffer> picture;
    MediaTime presentationTime;
    MediaTime duration;
    bool forceKeyFrame = false;
    EncodeHandler handler;
    std::shared_ptr<WakefulCores::Hold> awake;
  };

  // --- properties (under mutex_) ---

  // The rate controller follows the rate settings; everything else is read from rules_.
  void apply(const ExpectedFrameRate& p) { rateController_.setExpectedFrameRate(p.framesPerSecond); }
  void apply(const AverageBitRate& p) { rateController_.setAverageBitsPerSecond(static_cast<double>(p.bitsPerSecond)); }
  void apply(const DataRateLimits& p) { rateController_.setLimit(p.bytes, p.seconds); }
  void apply(const auto&) {}

  // x265's workers move themselves onto every core of their NUMA node as they start, whatever
  // cores the process was given. Under a mask they are brought back after the pool is made and
  // after each encode until one after the first finds none to move: by then every worker has
  // started. Without a mask there is nothing to do, and nothing is looked at again.
  void keepWorkersOnOurCores(bool opened) {
    if (opened) {
      confiningWorkers_ = CpuMask::leavesOutCores();
      confinedEncodes_ = 0;
    } else {
      ++confinedEncodes_;
    }
    if (!confiningWorkers_) return;
    const bool moved = CpuMask::confineThreadsToCaller() > 0;
    confiningWorkers_ = moved || confinedEncodes_ < 2;
  }

  VideoStatus openLocked() {
    const X265PreparedEncoders::Key key{codedWidth_, codedHeight_, rules_.settings().expectedFrameRate};
    libraryKey_ = key;
    library_ = prepared_ ? prepared_->take(key) : nullptr;
    if (!library_) {
      auto opened = X265OpenEncoder::open(codedWidth_, codedHeight_, key.framesPerSecond, options_.poolThreads);
      if (!opened) return opened.error();
      library_ = std::move(*opened);
    }
    keepWorkersOnOurCores(true);
    // An encoder given back by a session that fell behind starts at full settings again.
    library_->useFastSettings(false);
    picture_ = x265_picture_alloc();
    if (!library_ || picture_ == nullptr) {
      closeLocked();
      return VideoStatus::badParameter;
    }
    x265_picture_init(library_->param, picture_);
    picture_->bitDepth = 8;
    picture_->colorSpace = X265_CSP_I420;

    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    if (x265_encoder_headers(library_->encoder, &nals, &count) < 0) {
      closeLocked();
      return VideoStatus::encodeFailed;
    }
    parameterSets_.clear();
    const bool padded = codedWidth_ != width_ || codedHeight_ != height_;
    for (std::uint32_t i = 0; i < count; ++i) {
      const ByteView body = nalBody(nals[i]);
      const int type = hevc::nalType(body);
      if (type == hevc::kVps || type == hevc::kPps || (type == hevc::kSps && !padded)) {
        parameterSets_.emplace_back(body.begin(), body.end());
      }
      if (type != hevc::kSps || !padded) continue;
      // A picture smaller than one coding tree is coded padded; its parameter set tells
      // decoders to crop the padding away.
      auto sps = hevc::cropMore(body, codedWidth_ - width_, codedHeight_ - height_);
      if (!sps) {
        closeLocked();
        return VideoStatus::unsupported;
      }
      parameterSets_.push_back(std::move(*sps));
    }
    libraryHealthy_ = true;
    open_.store(true, std::memory_order_release);
    return VideoStatus::ok;
  }

  void closeLocked() {
    open_.store(false, std::memory_order_release);
    libraryHealthy_ = false;
    library_.reset();
    if (picture_ != nullptr) x265_picture_free(picture_);
    picture_ = nullptr;
    scratch_.reset();
    padded_.reset();
  }

  // --- frames (worker thread) ---

  void run(Job& job) {
    VideoStatus status = VideoStatus::invalidSession;
    std::optional<EncodedSample> sample;
    {
      std::lock_guard lock(mutex_);
      if (invalidated_) return;
      status = encodeLocked(job, sample);
    }
    job.awake.reset();
    stillness_.finished();
    job.picture.reset();
    // The handler may invalidate or even destroy this session: nothing of `this` is touched
    // after it.
    EncodeHandler handler = std::move(job.handler);
    handler(status, std::move(sample));
  }

  const PixelBuffer* encoderInput(const PixelBuffer& picture) {
    const PixelBuffer* sized = sessionSized(picture);
    if (sized == nullptr || (codedWidth_ == width_ && codedHeight_ == height_)) return sized;
    if (!padded_) padded_ = PixelBuffer::make(PixelFormat::i420, codedWidth_, codedHeight_);
    if (!padded_) return nullptr;
    padInto(*sized, *padded_);
    return padded_.get();
  }

  // The picture in the session's size and the library's layout: the picture itself when it
  // has both already.
  const PixelBuffer* sessionSized(const PixelBuffer& picture) {
    if (picture.sameLayout(PixelFormat::i420, width_, height_)) return &picture;
    if (!scratch_) scratch_ = PixelBuffer::make(PixelFormat::i420, width_, height_);
    if (!scratch_) return nullptr;
    convertedPictures_->fetch_add(1, std::memory_order_relaxed);
    const bool average = rules_.settings().pixelTransfer.downsampling == DownsamplingMode::average;
    const auto filter = average ? PictureScaler::Filter::area : PictureScaler::Filter::bilinear;
    return scaler_.scale(picture, *scratch_, filter) ? scratch_.get() : nullptr;
  }

  VideoStatus encodeLocked(const Job& job, std::optional<EncodedSample>& sample) {
    if (!library_) return VideoStatus::invalidSession;
    const PixelBuffer* input = encoderInput(*job.picture);
    if (input == nullptr) return VideoStatus::encodeFailed;
    for (int i = 0; i < 3; ++i) {
      picture_->planes[i] = const_cast<std::uint8_t*>(input->plane(i));
      picture_->stride[i] = input->stride(i);
    }
    picture_->pts = library_->nextPts++;
    const bool keyDue = rules_.keyFrameDue(job.forceKeyFrame, job.presentationTime);
    picture_->sliceType = keyDue ? X265_TYPE_IDR : X265_TYPE_AUTO;
    picture_->forceqp = rateController_.nextQp(keyDue, job.presentationTime.seconds()) + 1;  // the library takes qp + 1

    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_picture out;
    const Clock& clock = options_.clock ? *options_.clock : Clock::system();
    const double began = clock.monotonicNow();
    const int produced = x265_encoder_encode(library_->encoder, &nals, &count, picture_, &out);
    std::optional<double> took;
    if (options_.followMachineSpeed) took = clock.monotonicNow() - began;
    if (confiningWorkers_) keepWorkersOnOurCores(false);
    std::size_t bytes = 0;
    for (std::uint32_t i = 0; i < count && produced > 0; ++i) bytes += nals[i].sizeBytes;
    rateController_.frameEncoded(bytes, took);
    if (library_->fast) fastPictures_->fetch_add(1, std::memory_order_relaxed);
    // While the machine is behind (the speed floor raised) the library skips work as well.
    if (options_.followMachineSpeed) library_->useFastSettings(rateController_.speedFloor() > QpRateController::kMinQp);
    if (produced < 0) libraryHealthy_ = false;
    if (produced < 0) return VideoStatus::encodeFailed;
    if (produced == 0 || count == 0) return VideoStatus::ok;  // dropped: ok without a sample

    Bytes data;
    bool key = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const ByteView body = nalBody(nals[i]);
      const int type = hevc::nalType(body);
      if (type < 0 || type == hevc::kVps || type == hevc::kSps || type == hevc::kPps) continue;
      key = key || hevc::isIrap(type);
      hevc::appendLengthPrefixed(data, body);
    }
    rules_.frameEncoded(key, job.presentationTime);
    sample = EncodedSample{parameterSets_, ByteBuffer(std::move(data)), key, job.presentationTime,
                           job.presentationTime, job.duration};
    return VideoStatus::ok;
  }

  const int width_;
  const int height_;
  // What the library codes: at least one coding tree each way.
  const int codedWidth_;
  const int codedHeight_;
  const X265EncoderOptions options_;
  const std::shared_ptr<X265PreparedEncoders> prepared_;
  const std::shared_ptr<std::atomic<std::int64_t>> convertedPictures_;
  const std::shared_ptr<std::atomic<std::int64_t>> fastPictures_;
  StillnessWatch stillness_;

  mutable std::mutex mutex_;
  bool invalidated_ = false;
  // Open and not invalidated: what encode() may read without the lock.
  std::atomic<bool> open_{false};
  EncoderSessionRules rules_;
  QpRateController rateController_;
  // The library's state.
  std::unique_ptr<X265OpenEncoder> library_;
  X265PreparedEncoders::Key libraryKey_;
  // Opened and never failed: fit for the next session.
  bool libraryHealthy_ = false;
  x265_picture* picture_ = nullptr;
  std::vector<Bytes> parameterSets_;
  std::shared_ptr<PixelBuffer> scratch_;
  std::shared_ptr<PixelBuffer> padded_;
  PictureScaler scaler_;
  bool confiningWorkers_ = false;
  int confinedEncodes_ = 0;

  // Last, so that it is destroyed first: no job runs while the fields above go away.
  CodecWorker worker_;
};

}  // namespace

bool applyX265SessionSettings(x265_param& p, int width, int height, int framesPerSecond, int poolThreads,
                              std::string& pools) {
  if (x265_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
  p.logLevel = X265_LOG_NONE;
  p.sourceWidth = width;
  p.sourceHeight = height;
  p.internalCsp = X265_CSP_I420;
  p.internalBitDepth = 8;
  p.fpsNum = static_cast<std::uint32_t>(framesPerSecond);
  p.fpsDenom = 1;
  p.bframes = 0;
  p.bOpenGOP = 0;
  p.lookaheadDepth = 0;
  p.frameNumThreads = 1;
  p.bEnableWavefront = 1;
  // Key frames are placed by the session (EncoderSessionRules) and never by the library, whose
  // interval is set past any stream's length.
  p.keyframeMax = kLibraryKeyFrameInterval;
  p.scenecutThreshold = 0;
  p.bRepeatHeaders = 0;
  p.bAnnexB = 0;
  p.bEmitInfoSEI = 0;
  // One coding-tree size serves every session of the process (a library rule). 32 pixels:
  // about a quarter faster than 16 on screen content at 1080p for 0.7 dB, and half the work
  // when the whole screen changes; 64 is slower on both. Sessions smaller than a tree are
  // coded padded (see encoderInput).
  p.maxCUSize = kCodingTreeSize;
  p.minCUSize = 8;
  // The preset's level 2: on screen-like pictures as fast as level 1's cheaper estimate at the
  // same quality and a slightly lower bitrate, and about twice as fast when the whole screen
  // changes (its costs let the encoder stop splitting flat blocks early).
  p.rdLevel = 2;
  // Psycho-visual mode decisions keep film grain and texture; a screen has none, and weighing
  // them costs about a seventh of each frame when the whole screen changes.
  p.psyRd = 0;
  // Motion search by a star pattern from the predicted vector out: a scroll moves text tens of
  // pixels a frame, which the preset's small diamond never reaches from where it starts (at 8
  // Mbit/s a 1080p scroll of text came out at 26 dB, 35 dB with this) and then codes afresh,
  // dearer than the search (x265_settings_bench).
  p.searchMethod = X265_STAR_SEARCH;
  // The deblocking filter smooths block edges of natural pictures at low rates; on screen
  // pictures (text, windows, a video in a window) the decoded pictures come out the same to
  // within a tenth of a dB at the LAN and the relay rates, for a tenth less work a frame when
  // the whole screen changes.
  p.bEnableLoopFilter = 0;
  // Under a mask (taskset, a service's CPUAffinity=) the library would count every core of the
  // machine, and the rows of a frame, which wait on each other, would wait on the scheduler too.
  // Without one the library's own pool is kept: naming the core count there measured slower.
  if (poolThreads <= 0 && CpuMask::leavesOutCores()) poolThreads = CpuMask::usableCores();
  if (poolThreads > 0) {
    pools = std::to_string(poolThreads);
    p.numaPools = pools.c_str();
  }
  // The quantiser is chosen per frame by the session's QpRateController and key frames by the
  // session, so the library's lookahead has nothing to decide: without it every frame costs
  // about 6 % less and the stream is the same bit for bit.
  p.bDisableLookahead = 1;
  p.rc.rateControlMode = X265_RC_CQP;
  p.rc.qp = 32;
  return x265_param_apply_profile(&p, "main") >= 0;
}

bool applyX265FastSettings(x265_param& p) {
  // Of what the library takes while it runs, what x265_settings_bench finds cheaper at about
  // the same pictures: one merge candidate, and a search that gives up sooner. (The small
  // diamond is no cheaper on screen pictures and loses scrolls; a coarser quantiser, which the
  // speed floor sets, saves the most.)
  p.searchRange = 16;
  p.maxNumMergeCand = 1;
  return true;
}

X265EncoderBackend::X265EncoderBackend(X265EncoderOptions options)
    : options_(options),
      wakefulCores_(options.stillness ? std::make_shared<WakefulCores>() : nullptr),
      prepared_(std::make_shared<X265PreparedEncoders>(options.poolThreads, options.preparedKeep,
                                                       options.preparedLinger, options.preparedHooks,
                                                       options.preparedImminentWait)) {}

void X265EncoderBackend::prepareAhead(const EncoderSessionSpec& spec, std::int32_t framesPerSecond,
                                      PreparationUrgency urgency) {
  if (EncoderSessionRules::checkSpec(spec) != VideoStatus::ok || framesPerSecond <= 0) return;
  prepared_->prepare({std::max(spec.width, kCodingTreeSize), std::max(spec.height, kCodingTreeSize), framesPerSecond},
                     urgency == PreparationUrgency::imminent);
}

void X265EncoderBackend::dropPreparedAhead() { prepared_->dropAll(); }

std::expected<std::unique_ptr<EncoderSession>, VideoStatus> X265EncoderBackend::createSession(
    const EncoderSessionSpec& spec) {
  if (const VideoStatus ok = EncoderSessionRules::checkSpec(spec); ok != VideoStatus::ok) return std::unexpected(ok);
  return std::make_unique<X265EncoderSession>(spec, options_, wakefulCores_, prepared_, convertedPictures_,
                                              fastPictures_);
}

}  // namespace tavrel

#if defined(__SANITIZE_ADDRESS__)
// libx265 3.5 leaks a few kilobytes inside every encoder it opens (its in-loop filter
// state) and never frees some process-wide tables; that is not ours to report in leak checks.
// Neither is the table of cores per memory node that libnuma 2.0.16 makes on first use (x265 asks
// for it as an encoder opens): two encoders opening at once may both make it, and one is lost.
// Nor is what fontconfig 2.14 loses parsing its configuration, once a process, when the
// capture outlines open their font. Nor are the caches Qt and its plugins keep for the
// process's life once the icon renderer has drawn. (One definition a program: it lives here,
// where every program with sanitizers that opens any of them links.)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\nleak:libnuma.so\nleak:libfontconfig.so\nleak:libQt6\nleak:libqoffscreen\nleak:libqsvgicon\n";
}
#endif
