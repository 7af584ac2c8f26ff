#include "platform/capture/linux/mutter_capture_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "base/clock.h"
#include "base/thread_name.h"
#include "platform/capture/frame_grid.h"
#include "platform/capture/linux/pipewire_screen_receiver.h"
#include "platform/screencast/mutter_cast_session.h"

namespace tavrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// More changed areas than this are told as their bounding box.
constexpr std::size_t kMaxCastDirtyRects = 64;

double castIntervalSeconds(const StreamConfiguration& configuration) {
  const double s = configuration.minimumFrameInterval.seconds();
  return std::isfinite(s) && s > 0 ? s : 0;
}

void mergeCastDirty(std::vector<DisplayRect>& into, const std::vector<DisplayRect>& more) {
  into.insert(into.end(), more.begin(), more.end());
  if (into.size() <= kMaxCastDirtyRects) return;
  double x0 = into[0].x, y0 = into[0].y, x1 = into[0].x + into[0].width, y1 = into[0].y + into[0].height;
  for (const auto& r : into) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width);
    y1 = std::max(y1, r.y + r.height);
  }
  into = {DisplayRect{x0, y0, x1 - x0, y1 - y0}};
}

}  // namespace

MutterCaptureStream::MutterCaptureStream(MutterCastPlace place, std::string connector, CaptureDisplay display,
                                         StreamConfiguration configuration,
                                         std::function<void(CaptureError)> onStopWithError)
    : place_(std::move(place)),
      connector_(std::move(connector)),
      display_(display),
      onStopWithError_(std::move(onStopWithError)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      configuration_(std::move(configuration)) {}

MutterCaptureStream::MutterCaptureStream(ScreenCastOpener opener, CaptureDisplay display,
                                         StreamConfiguration configuration,
                                         std::function<void(CaptureError)> onStopWithError)
    : opener_(std::move(opener)),
      display_(display),
      onStopWithError_(std::move(onStopWithError)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      configuration_(std::move(configuration)) {}

MutterCaptureStream::~MutterCaptureStream() {
  stopping_ = true;
  wake();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::expected<void, CaptureError> MutterCaptureStream::addOutput(std::function<void(CaptureSample)> handler,
                                                                 Executor& queue) {
  std::lock_guard lock(mutex_);
  output_ = std::move(handler);
  outputQueue_ = queue.weak();
  return {};
}

void MutterCaptureStream::start(CaptureCompletion done) {
  std::lock_guard lock(mutex_);
  if (started_ || wakeFd_ < 0) {
    done(captureStreamError(kCaptureFailedToStart, "The stream was already started."));
    return;
  }
  started_ = true;
  // The worker ends before the stream does (the destructor joins it).
  worker_ = std::thread([this, done = std::move(done)]() mutable { run(std::move(done)); });
}

void MutterCaptureStream::stop(CaptureCompletion done) {
  stopping_ = true;
  wake();
  // Ending the compositor's session takes a round trip; it happens off the caller's thread.
  std::thread([self = shared_from_this(), done = std::move(done)] {
    std::thread worker;
    {
      std::lock_guard lock(self->mutex_);
      worker = std::move(self->worker_);
    }
    if (worker.joinable()) worker.join();
    done(std::nullopt);
  }).detach();
}

void MutterCaptureStream::updateConfiguration(StreamConfiguration configuration, CaptureCompletion done) {
  std::optional<std::pair<StreamConfiguration, CaptureCompletion>> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(pendingUpdate_, std::pair{std::move(configuration), std::move(done)});
  }
  if (replaced) replaced->second(captureStreamError(kCaptureInvalidParameter, "A newer configuration replaced it."));
  wake();
}

CaptureError captureErrorOf(const CastFailure& failure) {
  switch (failure.kind) {
    case CastFailure::Kind::absent:
    case CastFailure::Kind::ended:
      return captureStreamError(kCaptureInterrupted, failure.text);
    case CastFailure::Kind::noMonitor:
      return captureStreamError(kCaptureNoDisplay, failure.text);
    case CastFailure::Kind::declined:
      return captureStreamError(kCaptureUserDeclined, failure.text);
    case CastFailure::Kind::refused:
    case CastFailure::Kind::stopped:
      break;
  }
  return captureStreamError(kCaptureFailedToStart, failure.text);
}

void MutterCaptureStream::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ < 0) return;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void MutterCaptureStream::report(const CaptureError& error) {
  if (stopping_ || reported_.exchange(true)) return;
  if (onStopWithError_) onStopWithError_(error);
}

std::optional<CaptureError> MutterCaptureStream::open(bool embedCursor) {
  std::expected<std::unique_ptr<ScreenCastSource>, CastFailure> session;
  if (opener_) {
    session = opener_(embedCursor, &stopping_, wakeFd_);
  } else {
    if (connector_.empty()) {
      return captureStreamError(kCaptureNoDisplay, "The display is not one of the compositor's monitors.");
    }
    MutterCastSession::Options options;
    options.busAddress = place_.busAddress;
    options.connector = connector_;
    options.cursor = embedCursor ? MutterCastSession::CursorMode::embedded : MutterCastSession::CursorMode::hidden;
    session = MutterCastSession::start(options, &stopping_, wakeFd_);
  }
  if (!session) return captureErrorOf(session.error());
  PipeWireScreenReceiver::Callbacks callbacks;
  callbacks.onFrame = [this](const ReceivedScreenFrame& frame) { noteFrame(frame); };
  callbacks.onEnded = [this](CaptureError error) {
    {
      std::lock_guard lock(mutex_);
      if (!receiverEnded_) receiverEnded_ = std::move(error);
    }
    wake();
  };
  {
    std::lock_guard lock(mutex_);
    wholeNext_ = true;
  }
  const int pipewireFd = (*session)->takePipeWireFd();
  auto receiver = pipewireFd >= 0
                      ? PipeWireScreenReceiver::connect(pipewireFd, (*session)->nodeID(), std::move(callbacks))
                      : PipeWireScreenReceiver::connect(place_.pipewireRemote, (*session)->nodeID(), std::move(callbacks));
  if (!receiver) return receiver.error();
  session_ = std::move(*session);
  receiver_ = std::move(*receiver);
  // A picture that came while the stream connected.
  markWhole();
  return std::nullopt;
}

void MutterCaptureStream::close() {
  receiver_.reset();
  session_.reset();
  std::lock_guard lock(mutex_);
  receiverEnded_.reset();
  fresh_.reset();
}

void MutterCaptureStream::noteFrame(const ReceivedScreenFrame& frame) {
  const double takenAt = Clock::system().monotonicNow();
  {
    std::lock_guard lock(mutex_);
    if (!fresh_) fresh_ = Fresh{};
    fresh_->whole = fresh_->whole || wholeNext_;
    wholeNext_ = false;
    if (!fresh_->whole) mergeCastDirty(fresh_->dirty, ScreenFrameShaper::dirtyRects(frame, display_, configuration_));
    fresh_->takenAt = takenAt;
  }
  wake();
}

void MutterCaptureStream::markWhole() {
  const bool held = receiver_->withLatest([](const ReceivedScreenFrame&) {});
  const double now = Clock::system().monotonicNow();
  std::lock_guard lock(mutex_);
  if (!held) {
    wholeNext_ = true;
    return;
  }
  fresh_ = Fresh{{}, true, now};
  wholeNext_ = false;
}

void MutterCaptureStream::deliver(Fresh fresh, const StreamConfiguration& configuration) {
  std::function<void(CaptureSample)> output;
  WeakExecutor queue;
  {
    std::lock_guard lock(mutex_);
    output = output_;
    queue = outputQueue_;
  }
  if (!output) return;
  std::shared_ptr<PixelBuffer> picture;
  // The compositor's picture is in our memory already: reading it is taking the newest.
  const double readAt = Clock::system().monotonicNow();
  std::optional<double> producedAt;
  receiver_->withLatest([&](const ReceivedScreenFrame& frame) {
    producedAt = frame.producedAt;
    picture = shaper_.shape(frame, display_, configuration);
    if (fresh.whole) {
      ReceivedScreenFrame unknown = frame;
      unknown.damage.reset();
      fresh.dirty = ScreenFrameShaper::dirtyRects(unknown, display_, configuration);
    }
  });
  if (!picture) return;
  const double convertedAt = Clock::system().monotonicNow();
  CaptureSample sample;
  sample.imageBuffer = std::move(picture);
  // On the monotonic clock, as every other time of the host.
  sample.presentationTime = MediaTime::fromSeconds(fresh.takenAt, 1'000'000'000);
  sample.duration = configuration.minimumFrameInterval;
  AttachmentDictionary info;
  info.emplace_back(kFrameInfoStatus, static_cast<std::int64_t>(FrameStatus::complete));
  if (producedAt) info.emplace_back(kFrameInfoProducedAt, *producedAt);
  info.emplace_back(kFrameInfoReadAt, readAt);
  info.emplace_back(kFrameInfoConvertedAt, convertedAt);
  AttachmentList rects;
  for (const auto& r : fresh.dirty) rects.emplace_back(r);
  info.emplace_back(kFrameInfoDirtyRects, std::move(rects));
  sample.attachments.push_back(std::move(info));
  frameInFlight_ = true;
  const bool posted = queue.post([weak = weak_from_this(), output, sample = std::move(sample)]() mutable {
    output(std::move(sample));
    if (auto self = weak.lock()) {
      self->frameInFlight_ = false;
      self->wake();
    }
  });
  if (!posted) frameInFlight_ = false;
}

void MutterCaptureStream::run(CaptureCompletion started) {
  nameThisThread("tavrel-capture");
  bool embedCursor = false;
  {
    std::lock_guard lock(mutex_);
    embedCursor = configuration_.showsCursor;
  }
  if (auto failed = open(embedCursor)) {
    close();
    started(stopping_ ? captureStreamError(kCaptureFailedToStart, "The stream was stopped.") : *failed);
    return;
  }
  started(std::nullopt);

  // Taken before a failure is reported: its handler may let go of the stream's last owner,
  // and the worker still closes the session after it.
  std::shared_ptr<MutterCaptureStream> keep;
  FrameGrid grid;
  while (!stopping_) {
    std::optional<std::pair<StreamConfiguration, CaptureCompletion>> update;
    {
      std::lock_guard lock(mutex_);
      update = std::exchange(pendingUpdate_, std::nullopt);
    }
    if (update) {
      if (update->first.showsCursor != embedCursor) {
        // The cursor is drawn in by the compositor as the session was recorded: a new one.
        close();
        {
          std::lock_guard lock(mutex_);
          configuration_ = update->first;
        }
        embedCursor = update->first.showsCursor;
        if (auto failed = open(embedCursor)) {
          keep = weak_from_this().lock();
          update->second(*failed);
          report(*failed);
          break;
        }
      } else {
        {
          std::lock_guard lock(mutex_);
          configuration_ = update->first;
        }
        // The screen may stay still: the newest picture again, in the new shape.
        markWhole();
      }
      update->second(std::nullopt);
    }

    if (auto ended = session_->process()) {
      keep = weak_from_this().lock();
      report(captureErrorOf(*ended));
      break;
    }
    std::optional<CaptureError> receiverEnded;
    StreamConfiguration configuration;
    bool hasFresh = false;
    {
      std::lock_guard lock(mutex_);
      receiverEnded = receiverEnded_;
      configuration = configuration_;
      hasFresh = fresh_.has_value();
    }
    if (receiverEnded) {
      keep = weak_from_this().lock();
      report(*receiverEnded);
      break;
    }

    const auto interval = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(castIntervalSeconds(configuration)));
    const auto now = SteadyClock::now();
    const auto nextDue = grid.nextDue(interval);
    if (hasFresh && !frameInFlight_ && now >= nextDue) {
      std::optional<Fresh> fresh;
      {
        std::lock_guard lock(mutex_);
        fresh = std::exchange(fresh_, std::nullopt);
      }
      if (fresh) {
        grid.grabbed(now, interval);
        deliver(std::move(*fresh), configuration);
      }
      continue;
    }

    // Sleep until the bus, a wake (a picture, stop, update, the frame in flight taken) or the
    // pacing deadline of a picture that waits only for it.
    int timeoutMs = session_->timeoutMs();
    if (hasFresh && !frameInFlight_ && now < nextDue) {
      const int due = static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(nextDue - now).count()));
      if (timeoutMs < 0 || due < timeoutMs) timeoutMs = due;
    }
    pollfd fds[2] = {{session_->fd(), session_->events(), 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, 2, timeoutMs);
    if (fds[1].revents & POLLIN) {
      std::uint64_t drained = 0;
      [[maybe_unused]] auto got = ::read(wakeFd_, &drained, sizeof drained);
    }
  }
  close();
}

}  // namespace tavrel
