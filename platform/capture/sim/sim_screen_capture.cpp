#include "platform/capture/sim/sim_screen_capture.h"

#include <cmath>

namespace tavrel {

SimCaptureStream::SimCaptureStream(SimScreenCapture& owner, CaptureDisplay display,
                                   StreamConfiguration configuration,
                                   std::function<void(CaptureError)> onStopWithError)
    : owner_(owner),
      display_(display),
      onStopWithError_(std::move(onStopWithError)),
      configuration_(std::move(configuration)) {}

std::expected<void, CaptureError> SimCaptureStream::addOutput(std::function<void(CaptureSample)> handler,
                                                              Executor& queue) {
  {
    std::lock_guard lock(owner_.mutex_);
    if (owner_.outputRefusal_) return std::unexpected(*owner_.outputRefusal_);
  }
  std::lock_guard lock(mutex_);
  output_ = std::move(handler);
  outputQueue_ = queue.weak();
  return {};
}

void SimCaptureStream::start(CaptureCompletion done) {
  {
    std::lock_guard lock(mutex_);
    state_ = State::starting;
  }
  owner_.answerLater(SimScreenCapture::Call::start,
                     [weak = weak_from_this(), done = std::move(done)](std::optional<CaptureError> error) {
                       if (auto self = weak.lock()) {
                         std::lock_guard lock(self->mutex_);
                         if (self->state_ == State::starting) self->state_ = error ? State::stopped : State::running;
                       }
                       done(std::move(error));
                     });
}

void SimCaptureStream::stop(CaptureCompletion done) {
  {
    std::lock_guard lock(mutex_);
    state_ = State::stopped;
    ++stopCalls_;
  }
  owner_.answerLater(SimScreenCapture::Call::stop, std::move(done));
}

void SimCaptureStream::updateConfiguration(StreamConfiguration configuration, CaptureCompletion done) {
  {
    std::lock_guard lock(mutex_);
    updates_.push_back(configuration);
  }
  owner_.answerLater(SimScreenCapture::Call::update,
                     [weak = weak_from_this(), configuration, done = std::move(done)](std::optional<CaptureError> error) {
                       if (auto self = weak.lock(); self && !error) {
                         std::lock_guard lock(self->mutex_);
                         self->configuration_ = configuration;
                       }
                       done(std::move(error));
                     });
}

SimCaptureStream::State SimCaptureStream::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

StreamConfiguration SimCaptureStream::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

std::vector<StreamConfiguration> SimCaptureStream::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

int SimCaptureStream::stopCalls() const {
  std::lock_guard lock(mutex_);
  return stopCalls_;
}

bool SimCaptureStream::deliver(CaptureSample sample) {
  std::function<void(CaptureSample)> output;
  WeakExecutor queue;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::running || !output_) return false;
    output = output_;
    queue = outputQueue_;
  }
  return queue.post([output = std::move(output), sample = std::move(sample)]() mutable { output(std::move(sample)); });
}

void SimCaptureStream::fail(CaptureError error) {
  {
    std::lock_guard lock(mutex_);
    state_ = State::stopped;
  }
  if (onStopWithError_) onStopWithError_(std::move(error));
}

SimScreenCapture::SimScreenCapture(DisplayRegistry& displays, Executor& answers)
    : displays_(displays), answers_(answers) {}

SimScreenCapture::~SimScreenCapture() = default;

ShareableContent SimScreenCapture::content() const {
  ShareableContent content;
  for (const auto& d : displays_.displays()) {
    if (!d.active) continue;
    content.displays.push_back({d.id, d.frame, d.modePixels.width, d.modePixels.height, d.scale});
  }
  return content;
}

void SimScreenCapture::answerLater(Call call, std::function<void(std::optional<CaptureError>)> answer) {
  Answer how;
  {
    std::lock_guard lock(mutex_);
    ++calls_[call];
    how = answerSwitches_[call];
    if (how.never) {
      neverAnswered_.push_back(std::move(answer));
      return;
    }
  }
  answers_.postAfter(how.delay, [answer = std::move(answer), error = how.error] { answer(error); });
}

void SimScreenCapture::currentProcessContent(ContentCompletion done) {
  answerLater(Call::processContent, [this, done = std::move(done)](std::optional<CaptureError> error) {
    if (error) return done(std::unexpected(*error));
    done(content());
  });
}

void SimScreenCapture::fullContent(ContentCompletion done) {
  answerLater(Call::fullContent, [this, done = std::move(done)](std::optional<CaptureError> error) {
    if (error) return done(std::unexpected(*error));
    done(content());
  });
}

std::shared_ptr<CaptureStream> SimScreenCapture::makeStream(const CaptureDisplay& display,
                                                            StreamConfiguration configuration,
                                                            std::function<void(CaptureError)> onStopWithError) {
  auto stream = std::make_shared<SimCaptureStream>(*this, display, std::move(configuration), std::move(onStopWithError));
  std::lock_guard lock(mutex_);
  streams_.push_back(stream);
  return stream;
}

void SimScreenCapture::screenshot(const CaptureDisplay& display, ScreenshotCompletion done) {
  answerLater(Call::screenshot, [this, display, done = std::move(done)](std::optional<CaptureError> error) {
    if (error) return done(std::unexpected(*error));
    auto buffer = PixelBuffer::make(PixelFormat::nv12, std::max(display.width, 2), std::max(display.height, 2));
    const auto colour = picture(display.displayID);
    buffer->fill(colour[0], colour[1], colour[2]);
    done(buffer);
  });
}

bool SimScreenCapture::preflightAccess() {
  std::lock_guard lock(mutex_);
  return access_;
}

void SimScreenCapture::requestAccess(std::function<void(bool)> done) {
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    access_ = accessAfterRequest_;
    granted = access_;
  }
  answers_.post([done = std::move(done), granted] { done(granted); });
}

bool SimScreenCapture::accessibilityTrusted() {
  std::lock_guard lock(mutex_);
  return accessibility_;
}

void SimScreenCapture::setAnswer(Call call, Answer answer) {
  std::lock_guard lock(mutex_);
  answerSwitches_[call] = std::move(answer);
}

void SimScreenCapture::setAccess(bool granted, bool afterRequest) {
  std::lock_guard lock(mutex_);
  access_ = granted;
  accessAfterRequest_ = afterRequest;
}

void SimScreenCapture::setAccessibility(bool trusted) {
  std::lock_guard lock(mutex_);
  accessibility_ = trusted;
}

void SimScreenCapture::setOutputRefusal(std::optional<CaptureError> error) {
  std::lock_guard lock(mutex_);
  outputRefusal_ = std::move(error);
}

void SimScreenCapture::setWrongPicture(std::optional<DisplayID> shown) {
  std::lock_guard lock(mutex_);
  wrongPicture_ = shown;
}

void SimScreenCapture::setPicture(DisplayID display, std::array<std::uint8_t, 3> ycbcr) {
  std::lock_guard lock(mutex_);
  pictures_[display] = ycbcr;
}

std::array<std::uint8_t, 3> SimScreenCapture::picture(DisplayID display) const {
  std::lock_guard lock(mutex_);
  if (const auto it = pictures_.find(display); it != pictures_.end()) return it->second;
  return {static_cast<std::uint8_t>(16 + (display * 37) % 220), static_cast<std::uint8_t>(16 + (display * 73) % 224),
          static_cast<std::uint8_t>(16 + (display * 151) % 224)};
}

int SimScreenCapture::produceFrame(DisplayID display, std::optional<std::vector<DisplayRect>> dirtyRects,
                                   FrameStatus status, bool withImage) {
  std::optional<DisplayID> wrong;
  std::vector<std::shared_ptr<SimCaptureStream>> targets;
  {
    std::lock_guard lock(mutex_);
    wrong = wrongPicture_;
    for (const auto& s : streams_) {
      if (s->display().displayID == display) targets.push_back(s);
    }
  }
  const auto colour = picture(wrong.value_or(display));
  int delivered = 0;
  for (const auto& stream : targets) {
    const auto configuration = stream->configuration();
    CaptureSample sample;
    if (withImage) {
      sample.imageBuffer = PixelBuffer::make(configuration.pixelFormat, std::max(configuration.width, 2),
                                             std::max(configuration.height, 2));
      if (sample.imageBuffer) sample.imageBuffer->fill(colour[0], colour[1], colour[2]);
    }
    sample.presentationTime = MediaTime::fromSeconds(answers_.clock().monotonicNow(), 1'000'000'000);
    sample.duration = configuration.minimumFrameInterval;
    AttachmentDictionary info;
    info.emplace_back(kFrameInfoStatus, static_cast<std::int64_t>(status));
    if (dirtyRects) {
      AttachmentList list;
      for (const auto& r : *dirtyRects) list.emplace_back(r);
      info.emplace_back(kFrameInfoDirtyRects, std::move(list));
    }
    sample.attachments.push_back(std::move(info));
    if (stream->deliver(std::move(sample))) ++delivered;
  }
  return delivered;
}

std::vector<std::shared_ptr<SimCaptureStream>> SimScreenCapture::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<SimCaptureStream> SimScreenCapture::lastStream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

int SimScreenCapture::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SimScreenCapture::dropUnanswered() {
  std::vector<std::function<void(std::optional<CaptureError>)>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::move(neverAnswered_);
    neverAnswered_.clear();
    answerSwitches_.clear();
  }
}

int SimScreenCapture::calls(Call call) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace tavrel
