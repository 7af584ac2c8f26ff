#include "host/capture/screen_capture_service.h"

#include <cmath>

#include "base/check.h"
#include "base/first_answer.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<ScreenCaptureService> ScreenCaptureService::make(CaptureEnvironment environment) {
  return std::shared_ptr<ScreenCaptureService>(new ScreenCaptureService(environment));
}

ScreenCaptureService::ScreenCaptureService(CaptureEnvironment environment)
    : env_(environment),
      sckQueue_(environment.queues.makeQueue("quolm.tavrel.capture.sck")),
      processQueue_(environment.queues.makeQueue("quolm.tavrel.capture.process")) {}

ScreenCaptureService::~ScreenCaptureService() {
  // Whatever still runs is stopped; nothing of it reaches anyone (the callbacks are cleared).
  callbacks_->clear();
  if (stream_) stream_->stop([](std::optional<CaptureError>) {});
  for (auto& parked : overtakenStreamsToStop_) parked->stop([](std::optional<CaptureError>) {});
}

double ScreenCaptureService::now() const { return env_.main.clock().monotonicNow(); }

LiveConfiguration ScreenCaptureService::desiredConfiguration() const {
  std::lock_guard lock(rateLock_);
  return desired_;
}

LiveConfiguration ScreenCaptureService::liveConfiguration() const {
  std::lock_guard lock(rateLock_);
  return live_;
}

bool ScreenCaptureService::overtaken(std::uint64_t epoch, const char* phase) const {
  if (startEpoch_ == epoch) return false;
  TavrelLogSink::emit("TavrelMac:capture start overtaken during %@ — leaving capture to what came after it", phase);
  return true;
}

Task<ScreenCaptureService::Result> ScreenCaptureService::startFullDisplay(std::optional<DisplayID> displayID,
                                                                          double mainWaitMs,
                                                                          CaptureStreamCallbacks callbacks) {
  return runStart(shared_from_this(), displayID, mainWaitMs, std::move(callbacks));
}

Task<ScreenCaptureService::Result> ScreenCaptureService::runStart(std::shared_ptr<ScreenCaptureService> self,
                                                                  std::optional<DisplayID> displayID,
                                                                  double mainWaitMs,
                                                                  CaptureStreamCallbacks callbacks) {
  requireOn(self->env_.main);
  const auto notRunning = std::unexpected(makeCaptureError(ScreenCaptureError::notRunning));
  self->contentMainWaitMs_ = 0;
  self->streamMainWaitMs_ = 0;
  self->stopCapture();
  const std::uint64_t epoch = self->startEpoch_;

  auto firstWait = waitForStopsInFlight(self);
  co_await std::move(firstWait);
  if (self->overtaken(epoch, "the previous stream's stop")) co_return notRunning;

  self->callbacks_->install(std::move(callbacks));

  const double contentStarted = self->now();
  auto lookupTask = lookUpDisplay(self, displayID, true);
  auto lookup = co_await std::move(lookupTask);
  const double contentMs = (self->now() - contentStarted) * 1000;
  if (!lookup) co_return std::unexpected(lookup.error());
  if (self->overtaken(epoch, "the display lookup")) co_return notRunning;
  if (!lookup->display) {
    TavrelLogSink::emit("TavrelMac:capture startFullDisplay no display for id=%u content=%.1f ms", displayID.value_or(0),
                        contentMs);
    co_return std::unexpected(makeCaptureError(ScreenCaptureError::noDisplay));
  }

  auto secondWait = waitForStopsInFlight(self);
  co_await std::move(secondWait);
  if (self->overtaken(epoch, "a stop sent during the display lookup")) co_return notRunning;

  self->display_ = lookup->display;
  const double streamStarted = self->now();
  auto makeTask = makeAndStartStream(self, *lookup->display, epoch);
  auto made = co_await std::move(makeTask);
  const std::string firstSource = lookup->source;
  if (!made && (firstSource == "cached" || firstSource == "process") && self->startEpoch_ == epoch) {
    TavrelLogSink::emit("TavrelMac:capture startFullDisplay %@ handle REFUSED id=%u — %@ — retrying full enumeration",
                        firstSource, lookup->display->displayID, made.error().description);
    self->cachedDisplay_.reset();
    auto retryTask = lookUpDisplay(self, displayID, false);
    auto retry = co_await std::move(retryTask);
    if (!retry) co_return std::unexpected(retry.error());
    if (self->overtaken(epoch, "the full display lookup")) co_return notRunning;
    if (!retry->display) co_return std::unexpected(makeCaptureError(ScreenCaptureError::noDisplay));
    auto thirdWait = waitForStopsInFlight(self);
    co_await std::move(thirdWait);
    if (self->overtaken(epoch, "a stop sent during the full display lookup")) co_return notRunning;
    self->display_ = retry->display;
    auto retryMake = makeAndStartStream(self, *retry->display, epoch);
    made = co_await std::move(retryMake);
    lookup = std::move(retry);
  }
  if (!made) co_return std::unexpected(made.error());

  self->cachedDisplay_ = lookup->display;
  self->cachedDisplayCount_ = std::max(lookup->count, 1);
  TavrelLogSink::emit(
      "TavrelMac:capture startFullDisplay id=%u displays=%d src=%@ content=%.1f stream=%.1f ms "
      "mainWait=%.1f/%.1f/%.1f",
      lookup->display->displayID, lookup->count, lookup->source, contentMs, (self->now() - streamStarted) * 1000,
      mainWaitMs, self->contentMainWaitMs_, self->streamMainWaitMs_);
  co_return Result{};
}

Task<ScreenCaptureService::ContentAnswer> ScreenCaptureService::queryContent(std::shared_ptr<ScreenCaptureService> self,
                                                                             bool full) {
  // An answer that brings nothing (the backend dropped the completion) reads as no display.
  FirstAnswer<ContentAnswer> answer(
      ContentAnswer{std::unexpected(makeCaptureError(ScreenCaptureError::noDisplay)), self->now()});
  ContentCompletion done = [producer = answer.producer(), &clock = self->env_.main.clock()](
                               std::expected<ShareableContent, CaptureError> content) {
    producer.settle(ContentAnswer{std::move(content), clock.monotonicNow()});
  };
  if (full) {
    self->env_.capture.fullContent(std::move(done));
  } else {
    self->env_.capture.currentProcessContent(std::move(done));
  }
  auto result = co_await answer;
  co_return result;
}

Task<std::expected<ScreenCaptureService::Lookup, CaptureError>> ScreenCaptureService::lookUpDisplay(
    std::shared_ptr<ScreenCaptureService> self, std::optional<DisplayID> id, bool preferCache) {
  if (preferCache && id) {
    if (self->cachedDisplay_ && self->cachedDisplay_->displayID == *id) {
      const auto bounds = self->env_.displays.bounds(*id);
      if (bounds && bounds->width > 0 && bounds->height > 0 && self->cachedDisplay_->frame.width == bounds->width &&
          self->cachedDisplay_->frame.height == bounds->height) {
        co_return Lookup{self->cachedDisplay_, self->cachedDisplayCount_, "cached"};
      }
    }
    auto processTask = queryContent(self, false);
    auto process = co_await std::move(processTask);
    if (process.first) {
      self->contentMainWaitMs_ += (self->now() - process.second) * 1000;
      for (const auto& d : process.first->displays) {
        if (d.displayID == *id) co_return Lookup{d, static_cast<int>(process.first->displays.size()), "process"};
      }
    }
  }
  auto fullTask = queryContent(self, true);
  auto full = co_await std::move(fullTask);
  if (!full.first) co_return std::unexpected(full.first.error());
  self->contentMainWaitMs_ += (self->now() - full.second) * 1000;
  const auto& displays = full.first->displays;
  const int count = static_cast<int>(displays.size());
  auto withID = [&](DisplayID wanted) -> std::optional<CaptureDisplay> {
    for (const auto& d : displays) {
      if (d.displayID == wanted) return d;
    }
    return std::nullopt;
  };
  if (id) {
    if (auto found = withID(*id)) co_return Lookup{found, count, "full"};
  }
  const auto screens = self->env_.displays.screens();
  if (!screens.empty()) {
    if (auto found = withID(screens.front().id)) co_return Lookup{found, count, "full"};
  }
  if (!displays.empty()) co_return Lookup{displays.front(), count, "full"};
  co_return Lookup{std::nullopt, 0, "full"};
}

Task<ScreenCaptureService::Result> ScreenCaptureService::makeAndStartStream(std::shared_ptr<ScreenCaptureService> self,
                                                                            CaptureDisplay display,
                                                                            std::uint64_t epoch) {
  self->pointPixelScale_ = display.pointPixelScale;
  Size pointSize{display.width / std::max(1.0, self->pointPixelScale_),
                 display.height / std::max(1.0, self->pointPixelScale_)};
  for (const auto& screen : self->env_.displays.screens()) {
    if (screen.id == display.displayID) pointSize = {screen.frame.width, screen.frame.height};
  }
  // Sizes and scales come from the display list; a non-finite one cannot make a stream.
  if (!std::isfinite(pointSize.width) || !std::isfinite(pointSize.height) || !std::isfinite(self->pointPixelScale_)) {
    co_return std::unexpected(makeCaptureError(ScreenCaptureError::noDisplay));
  }
  self->displaySizePoints_ = pointSize;
  LiveConfiguration wanted;
  {
    std::lock_guard lock(self->rateLock_);
    wanted = self->desired_;
  }
  const auto configuration =
      makeStreamConfiguration(pointSize, self->pointPixelScale_, wanted.frameRate, wanted.showsCursor, false,
                              self->env_.pixelFormat);
  if (!configuration) co_return std::unexpected(makeCaptureError(ScreenCaptureError::noDisplay));
  self->outputPixelWidth_ = configuration->width;
  self->outputPixelHeight_ = configuration->height;

  const std::uint64_t generation = self->callbacks_->advance();
  auto callbacks = self->callbacks_;
  std::weak_ptr<ScreenCaptureService> weak = self;
  auto stream = self->env_.capture.makeStream(display, *configuration, [callbacks, generation](CaptureError error) {
    TavrelLogSink::emit("TavrelMac:SCK didStopWithError — %@", error.description);
    handleStreamFailure(*callbacks, generation, error.description);
  });
  if (!stream) co_return std::unexpected(captureStreamError(kCaptureFailedToStart, "No stream could be made."));
  auto added = stream->addOutput(
      [weak, callbacks, generation](CaptureSample sample) { handleSample(weak, *callbacks, generation, std::move(sample)); },
      *self->sckQueue_);
  if (!added) co_return std::unexpected(added.error());

  self->startInsideSCKEpoch_ = epoch;
  FirstAnswer<PlatformAnswer> started(
      PlatformAnswer{captureStreamError(kCaptureFailedToStart, "The stream's start was never answered."), self->now()});
  stream->start([producer = started.producer(), &clock = self->env_.main.clock()](std::optional<CaptureError> error) {
    producer.settle(PlatformAnswer{std::move(error), clock.monotonicNow()});
  });
  const auto answer = co_await started;
  if (self->startInsideSCKEpoch_ == epoch) {
    self->startInsideSCKEpoch_.reset();
    self->stopOvertakenStreams();
  }
  if (answer.error) co_return std::unexpected(*answer.error);
  self->streamMainWaitMs_ += (self->now() - answer.answeredAt) * 1000;

  if (self->startEpoch_ != epoch) {
    TavrelLogSink::emit("TavrelMac:capture start overtaken while SCK started it — stopping the stream it made");
    self->stopStreamOfOvertakenStart(std::move(stream));
    co_return std::unexpected(makeCaptureError(ScreenCaptureError::notRunning));
  }
  self->stream_ = stream;
  {
    std::lock_guard lock(self->rateLock_);
    self->liveStream_ = stream;
    self->live_ = {pointSize, self->pointPixelScale_,
                   static_cast<std::int32_t>(configuration->minimumFrameInterval.timescale), configuration->showsCursor};
    self->desired_.pointSize = pointSize;
    self->desired_.pixelScale = self->pointPixelScale_;
    self->desiredWholeDisplaySource_ = false;
  }
  self->writeLiveConfiguration();
  co_return Result{};
}

void ScreenCaptureService::stopCapture() {
  requireOn(env_.main);
  ++startEpoch_;
  auto running = std::move(stream_);
  stream_.reset();
  display_.reset();
  callbacks_->clear();
  displaySizePoints_ = {};
  outputPixelWidth_ = 0;
  outputPixelHeight_ = 0;
  {
    std::lock_guard lock(pendingLock_);
    pendingSample_.reset();
    isDraining_ = false;
  }
  {
    std::lock_guard lock(rateLock_);
    liveStream_.reset();
    desired_.pointSize = {};
    live_.pointSize = {};
    desiredWholeDisplaySource_ = false;
  }
  cancelConfigurationWrites();
  if (running) stopStream(std::move(running));
  stopOvertakenStreams();
}

void ScreenCaptureService::invalidateDisplayCache() {
  requireOn(env_.main);
  if (!cachedDisplay_) return;
  cachedDisplay_.reset();
  TavrelLogSink::emit("TavrelMac:capture display handle cache invalidated");
}

}  // namespace tavrel
