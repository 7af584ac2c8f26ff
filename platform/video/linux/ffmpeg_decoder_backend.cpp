#include "platform/video/linux/ffmpeg_decoder_backend.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/system/cpu_mask.h"
#include "platform/system/process_memory.h"
#include "platform/system/stillness_watch.h"
#include "platform/video/codec_worker.h"
#include "platform/video/hevc_nal_units.h"
#include "platform/video/linux/picture_scaler.h"

namespace tavrel {
namespace {

// Frames the decoder may hold back for reordering before their senders are told they held
// no picture: more than a decoded picture buffer can keep.
constexpr std::size_t kMaxHeldFrames = 16;
// Output pictures kept for reuse once their receivers have let them go.
constexpr std::size_t kReusedPictures = 4;
// Heap backed ahead when a session opens, in pictures' bytes. Until the pools hold what a
// stream keeps in use (three pictures), each new picture adds a picture to the library's pool,
// its motion data and an output copy here; at 1080p the first picture faulted in 2,260 fresh
// pages and each of the next two 1,409 (5.5 MiB), some 35 and 20-30 ms in a virtual machine.
// The heap they span is larger than the pages they write (warmed after the first picture,
// five pictures' worth left the third faulting, seven did not); eleven cover all three.
// Backing them takes some 15 ms, before the first picture.
constexpr double kWarmedPictureBytes = 11.0;
// The most warmed for one session: the size comes from the stream, which may be a peer's (the
// host decodes a phone's camera), and a 1080p stream needs some 34 MB.
constexpr double kMostWarmedBytes = 48.0 * 1024 * 1024;

struct Answer {
  DecodeHandler handler;
  VideoStatus status;
  std::optional<DecodedPicture> picture;
};

void copyRows(const std::uint8_t* from, int fromStride, std::uint8_t* to, int toStride, int bytes, int rows) {
  for (int row = 0; row < rows; ++row) {
    std::memcpy(to + static_cast<std::ptrdiff_t>(row) * toStride, from + static_cast<std::ptrdiff_t>(row) * fromStride,
                bytes);
  }
}

// Planar 4:2:0 into the wanted layout without a conversion context.
void copyPlanar(const AVFrame& frame, PixelBuffer& out) {
  copyRows(frame.data[0], frame.linesize[0], out.plane(0), out.stride(0), out.planeRowBytes(0), out.planeHeight(0));
  const int chromaWidth = (out.width() + 1) / 2;
  if (out.format() == PixelFormat::i420) {
    copyRows(frame.data[1], frame.linesize[1], out.plane(1), out.stride(1), chromaWidth, out.planeHeight(1));
    copyRows(frame.data[2], frame.linesize[2], out.plane(2), out.stride(2), chromaWidth, out.planeHeight(2));
    return;
  }
  for (int row = 0; row < out.planeHeight(1); ++row) {
    const std::uint8_t* cb = frame.data[1] + static_cast<std::ptrdiff_t>(row) * frame.linesize[1];
    const std::uint8_t* cr = frame.data[2] + static_cast<std::ptrdiff_t>(row) * frame.linesize[2];
    std::uint8_t* line = out.plane(1) + static_cast<std::ptrdiff_t>(row) * out.stride(1);
    for (int x = 0; x < chromaWidth; ++x) {
      line[2 * x] = cb[x];
      line[2 * x + 1] = cr[x];
    }
  }
}

class FfmpegDecoderSession final : public DecoderSession {
 public:
  FfmpegDecoderSession(AVCodecContext* context, const DecoderSessionOptions& options,
                       std::shared_ptr<WakefulCores> cores, std::optional<std::chrono::milliseconds> stillness)
      : options_(options),
        stillness_(std::move(cores), stillness),
        context_(context),
        frame_(av_frame_alloc()),
        worker_("tavrel-hevcdec") {}

  ~FfmpegDecoderSession() override { invalidate(); }

  bool ready() const { return frame_ != nullptr; }

  // First on the worker's thread, whose heap the library's and the output pool's pictures
  // come from.
  void warmHeap(int width, int height) {
    worker_.post([flag = invalidated_, width, height] {
      if (flag->load()) return;
      const double bytes = std::min(kWarmedPictureBytes * 1.5 * width * height, kMostWarmedBytes);
      ProcessMemory::warmHeap(static_cast<std::size_t>(bytes));
    });
  }

  VideoStatus decode(ByteView sample, const DecodeTiming& timing, DecodeHandler handler) override {
    if (!handler) return VideoStatus::badParameter;
    // Every length prefix is checked here, before a byte reaches the library.
    auto units = hevc::splitLengthPrefixed(sample);
    if (!units) return units.error();
    if (invalidated_->load()) return VideoStatus::invalidSession;
    Job job{{}, timing, std::move(handler), false, false};
    job.annexB.reserve(sample.size());
    for (ByteView nal : *units) {
      const int type = hevc::nalType(nal);
      job.picture = job.picture || type < hevc::kVps;  // a coded slice
      job.randomAccess = job.randomAccess || hevc::isIrap(type);
      hevc::appendAnnexB(job.annexB, nal);
    }
    // Held from the hand-over, so that the worker's own wake-up is quick too.
    job.awake = stillness_.handedOver();
    const bool posted = worker_.post([this, flag = invalidated_, job = std::move(job)]() mutable {
      std::vector<Answer> answers = process(job);
      job.awake.reset();
      stillness_.finished();
      deliver(*flag, std::move(answers));
    });
    if (posted) return VideoStatus::ok;
    stillness_.finished();
    return VideoStatus::invalidSession;
  }

  VideoStatus waitForPendingFrames() override {
    if (worker_.isCurrent()) return VideoStatus::wouldDeadlock;
    const bool posted = worker_.post([this, flag = invalidated_] { deliver(*flag, flush()); });
    if (!posted) return VideoStatus::invalidSession;
    return worker_.waitIdle() ? VideoStatus::ok : VideoStatus::invalidSession;
  }

  void invalidate() override {
    invalidated_->store(true);
    worker_.stop();
    std::deque<Held> dropped;  // destroyed after the lock: a handler's captures may call back in
    std::lock_guard lock(mutex_);
    dropped.swap(held_);
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
  }

 private:
  struct Job {
    Bytes annexB;
    DecodeTiming timing;
    DecodeHandler handler;
    bool picture;       // holds a coded slice
    bool randomAccess;  // holds an IDR, CRA or BLA slice
    std::shared_ptr<WakefulCores::Hold> awake = nullptr;
  };
  struct Held {
    std::int64_t sequence;
    MediaTime presentationTime;
    DecodeHandler handler;
  };

  // Handlers last: one of them may invalidate or destroy the session, so only the shared
  // flag is looked at between them.
  static void deliver(const std::atomic<bool>& invalidated, std::vector<Answer> answers) {
    for (Answer& answer : answers) {
      if (invalidated.load()) return;
      DecodeHandler handler = std::move(answer.handler);
      handler(answer.status, std::move(answer.picture));
    }
  }

  std::vector<Answer> process(Job& job) {
    std::vector<Answer> answers;
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) return answers;
    // The library shows a picture whose references are missing as if it were whole (it
    // paints the missing ones grey); such a picture is a failure here.
    if (job.picture && !job.randomAccess && !referencesIntact_) {
      answers.push_back({std::move(job.handler), VideoStatus::decodeFailed, std::nullopt});
      return answers;
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, static_cast<int>(job.annexB.size())) < 0) {
      av_packet_free(&packet);
      answers.push_back({std::move(job.handler), VideoStatus::allocationFailed, std::nullopt});
      return answers;
    }
    std::memcpy(packet->data, job.annexB.data(), job.annexB.size());
    const std::int64_t sequence = nextSequence_++;
    packet->pts = sequence;
    packet->dts = sequence;
    int sent = avcodec_send_packet(context_, packet);
    if (sent == AVERROR(EAGAIN)) {
      drain(answers);
      sent = avcodec_send_packet(context_, packet);
    }
    av_packet_free(&packet);
    const std::size_t before = answers.size();
    if (sent < 0) {
      answers.push_back({std::move(job.handler), VideoStatus::decodeFailed, std::nullopt});
    } else {
      held_.push_back({sequence, job.timing.presentationTime, std::move(job.handler)});
      drain(answers);
    }
    releaseSilentFrames(answers);
    bool failed = sent < 0;
    for (std::size_t i = before; i < answers.size(); ++i) failed = failed || answers[i].status != VideoStatus::ok;
    if (failed) {
      referencesIntact_ = false;
    } else if (job.randomAccess) {
      referencesIntact_ = true;
    }
    return answers;
  }

  std::vector<Answer> flush() {
    std::vector<Answer> answers;
    std::lock_guard lock(mutex_);
    if (context_ == nullptr || held_.empty()) return answers;
    // Draining ends the stream inside the library, so it is reset afterwards.
    if (avcodec_send_packet(context_, nullptr) >= 0) drain(answers);
    avcodec_flush_buffers(context_);
    while (!held_.empty()) answerOldest(answers, VideoStatus::ok);
    return answers;
  }

  void drain(std::vector<Answer>& answers) {
    for (;;) {
      const int received = avcodec_receive_frame(context_, frame_);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) {
        if (!held_.empty()) answerOldest(answers, VideoStatus::decodeFailed);
        continue;
      }
      auto it = held_.begin();
      for (auto candidate = held_.begin(); candidate != held_.end(); ++candidate) {
        if (candidate->sequence == frame_->pts) it = candidate;
      }
      if (it != held_.end()) {
        answers.push_back(answerFor(*it));
        held_.erase(it);
      }
      av_frame_unref(frame_);
    }
  }

  Answer answerFor(Held& held) {
    const bool damaged = (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame_->decode_error_flags != 0;
    if (damaged) return {std::move(held.handler), VideoStatus::decodeFailed, std::nullopt};
    auto picture = convert();
    if (!picture) return {std::move(held.handler), VideoStatus::allocationFailed, std::nullopt};
    return {std::move(held.handler), VideoStatus::ok, DecodedPicture{std::move(picture), held.presentationTime}};
  }

  // A picture its receivers have let go is written again rather than a new one made: a
  // fresh 1080p buffer costs a zeroing pass and its page faults on every frame. The picture
  // goes back to the pool through its deleter, on the thread that let it go last, and the
  // pool's lock orders that thread's reads before this worker's next write.
  std::shared_ptr<PixelBuffer> outputBuffer() {
    if (!pool_ || pool_->format() != options_.outputFormat || pool_->width() != frame_->width ||
        pool_->height() != frame_->height) {
      pool_ = std::make_shared<PixelBufferPool>(options_.outputFormat, frame_->width, frame_->height,
                                                kReusedPictures);
    }
    return pool_->take();
  }

  std::shared_ptr<const PixelBuffer> handOut(std::shared_ptr<PixelBuffer> buffer) {
    const PixelBuffer* picture = buffer.get();
    return {picture, [pool = pool_, buffer = std::move(buffer)](const PixelBuffer*) mutable {
              pool->give(std::move(buffer));
            }};
  }

  std::shared_ptr<const PixelBuffer> convert() {
    auto out = outputBuffer();
    if (!out) return nullptr;
    if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
      copyPlanar(*frame_, *out);
      return handOut(std::move(out));
    }
    std::array<const std::uint8_t*, 4> planes{frame_->data[0], frame_->data[1], frame_->data[2], frame_->data[3]};
    std::array<int, 4> strides{frame_->linesize[0], frame_->linesize[1], frame_->linesize[2], frame_->linesize[3]};
    if (!scaler_.scale(planes, strides, frame_->width, frame_->height, frame_->format, *out,
                       PictureScaler::Filter::bilinear)) {
      return nullptr;
    }
    return handOut(std::move(out));
  }

  // Without reordering, a frame whose sample gave no picture never will (parameter sets
  // only, a skipped picture); its sender hears so at once instead of waiting for a flush.
  void releaseSilentFrames(std::vector<Answer>& answers) {
    const bool reorders = context_->has_b_frames > 0;
    while (!held_.empty() && (!reorders || held_.size() > kMaxHeldFrames)) answerOldest(answers, VideoStatus::ok);
  }

  void answerOldest(std::vector<Answer>& answers, VideoStatus status) {
    answers.push_back({std::move(held_.front().handler), status, std::nullopt});
    held_.pop_front();
  }

  const DecoderSessionOptions options_;
  StillnessWatch stillness_;
  const std::shared_ptr<std::atomic<bool>> invalidated_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  AVCodecContext* context_;
  AVFrame* frame_;
  PictureScaler scaler_;
  std::shared_ptr<PixelBufferPool> pool_;  // the current layout's; its pictures keep it alive
  std::deque<Held> held_;
  std::int64_t nextSequence_ = 0;
  // Every picture since the last random-access point decoded; later pictures can rely on them.
  bool referencesIntact_ = false;
  // Last, so that it is destroyed first.
  CodecWorker worker_;
};

}  // namespace

FfmpegDecoderBackend::FfmpegDecoderBackend(FfmpegDecoderOptions options)
    : options_(options), wakefulCores_(options.stillness ? std::make_shared<WakefulCores>() : nullptr) {}

std::expected<std::unique_ptr<DecoderSession>, VideoStatus> FfmpegDecoderBackend::createSession(
    const HevcFormatDescription& format, const DecoderSessionOptions& options) {
  if (format.parameterSets.empty() || format.nalUnitLengthSize != 4) return std::unexpected(VideoStatus::badParameter);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (codec == nullptr) return std::unexpected(VideoStatus::unsupported);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) return std::unexpected(VideoStatus::allocationFailed);
  // Slice threads (up to four, never more than our cores) decode the rows of a wavefront
  // picture side by side, about half the time of one thread at 1080p, and unlike frame
  // threads hold no picture back.
  context->thread_count = std::min(CpuMask::usableCores(), 4);
  context->thread_type = FF_THREAD_SLICE;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;

  Bytes extradata;
  for (const Bytes& set : format.parameterSets) hevc::appendAnnexB(extradata, set);
  context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (context->extradata == nullptr) {
    avcodec_free_context(&context);
    return std::unexpected(VideoStatus::allocationFailed);
  }
  std::memcpy(context->extradata, extradata.data(), extradata.size());
  context->extradata_size = static_cast<int>(extradata.size());
  if (avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return std::unexpected(VideoStatus::badData);
  }
  auto session = std::make_unique<FfmpegDecoderSession>(context, options, wakefulCores_, options_.stillness);
  if (!session->ready()) return std::unexpected(VideoStatus::allocationFailed);
  // The picture's size comes from the parameter sets; without it no heap is warmed.
  if (context->width > 0 && context->height > 0) session->warmHeap(context->width, context->height);
  return session;
}

}  // namespace tavrel
