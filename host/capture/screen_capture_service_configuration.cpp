// Live configuration: frame rate, cursor and size changed on the running stream, one
// numbered write at a time, each raced against a 2 s time-out.

#include <algorithm>

#include "base/check.h"
#include "base/first_answer.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/capture/screen_capture_service.h"

namespace tavrel {

namespace {

constexpr double kWriteTimeout = 2.0;

// Decides between a write's answer and its time-out: the first to finish wins.
struct UpdateRace {
  std::mutex lock;
  std::function<void(std::optional<CaptureError>)> completion;

  void finish(std::optional<CaptureError> error) {
    std::function<void(std::optional<CaptureError>)> taken;
    {
      std::lock_guard guard(lock);
      taken = std::exchange(completion, nullptr);
    }
    if (taken) taken(std::move(error));
  }
};

}  // namespace

void ScreenCaptureService::setFrameRate(std::optional<std::int32_t> rate) {
  requireOn(env_.main);
  {
    std::lock_guard lock(rateLock_);
    desired_.frameRate = rate ? std::clamp<std::int32_t>(*rate, 1, 60) : 60;
  }
  refusedConfiguration_.reset();
  writeLiveConfiguration();
}

void ScreenCaptureService::setShowsCursor(bool shows, std::function<void(bool)> completion) {
  requireOn(env_.main);
  bool running = false;
  {
    std::lock_guard lock(rateLock_);
    desired_.showsCursor = shows;
    running = !liveStream_.expired();
  }
  if (!running) {
    if (completion) completion(true);
    return;
  }
  if (completion) {
    registerWaiter(shows, [completion = std::move(completion)](ConfigurationWaiter::Result result) {
      completion(result.has_value());
    });
  }
  refusedConfiguration_.reset();
  writeLiveConfiguration();
}

void ScreenCaptureService::setLiveSize(DisplayID displayID, Size pointSize, double pixelScale) {
  requireOn(env_.main);
  if (!stream_ || !display_ || display_->displayID != displayID) return;
  {
    std::lock_guard lock(rateLock_);
    desired_.pointSize = pointSize;
    desired_.pixelScale = pixelScale;
    desiredWholeDisplaySource_ = true;
  }
  refusedConfiguration_.reset();
  writeLiveConfiguration();
}

void ScreenCaptureService::registerWaiter(ConfigurationWaiter::Wants wants,
                                          std::function<void(ConfigurationWaiter::Result)> resume) {
  configurationWaiters_.push_back({std::move(wants), configurationWriteSequence_ + 1, now(), false, std::move(resume)});
}

Task<ScreenCaptureService::Result> ScreenCaptureService::resizeLiveStream(DisplayID displayID) {
  auto self = shared_from_this();
  requireOn(env_.main);
  const auto notRunning = std::unexpected(makeCaptureError(ScreenCaptureError::notRunning));
  const std::uint64_t epoch = startEpoch_;
  std::optional<DisplayScreen> screen;
  for (const auto& s : env_.displays.screens()) {
    if (s.id == displayID) screen = s;
  }
  if (!stream_ || !display_ || display_->displayID != displayID || !screen) co_return notRunning;
  const Size size{screen->frame.width, screen->frame.height};
  const double began = now();

  FirstAnswer<ConfigurationWaiter::Result> outcome(notRunning);
  registerWaiter(ConfigurationWaiter::SizeWant{size, screen->scale},
                 [producer = outcome.producer()](ConfigurationWaiter::Result result) { producer.settle(std::move(result)); });
  {
    std::lock_guard lock(rateLock_);
    desired_.pointSize = size;
    desired_.pixelScale = screen->scale;
    desiredWholeDisplaySource_ = false;
  }
  refusedConfiguration_.reset();
  writeLiveConfiguration();
  const auto result = co_await outcome;
  if (!result) co_return std::unexpected(result.error());
  if (self->startEpoch_ != epoch || !self->display_ || self->display_->displayID != displayID) co_return notRunning;
  TavrelLogSink::emit(
      "TavrelMac:capture resized in place id=%u → %.0f×%.0f pt @%.0fx (%d×%d px) update=%.1f ms (%@)", displayID,
      size.width, size.height, screen->scale, self->outputPixelWidth_, self->outputPixelHeight_,
      (self->now() - began) * 1000, *result);
  co_return Result{};
}

void ScreenCaptureService::writeLiveConfiguration() {
  settleConfigurationWaiters();
  if (configurationWriteInFlight_) return;
  LiveConfiguration wanted;
  LiveConfiguration live;
  bool whole = false;
  std::shared_ptr<CaptureStream> stream;
  {
    std::lock_guard lock(rateLock_);
    stream = liveStream_.lock();
    if (!stream || !(desired_.pointSize.width > 0) || !(desired_.pointSize.height > 0)) return;
    wanted = desired_;
    live = live_;
    whole = desiredWholeDisplaySource_;
  }
  if (sameConfiguration(wanted, live)) return;
  if (refusedConfiguration_ && sameConfiguration(wanted, *refusedConfiguration_)) return;
  const auto configuration =
      makeStreamConfiguration(wanted.pointSize, wanted.pixelScale, wanted.frameRate, wanted.showsCursor, whole,
                              env_.pixelFormat);
  if (!configuration) return;  // an impossible size is never sent
  const std::uint64_t sequence = ++configurationWriteSequence_;
  configurationWriteInFlight_ =
      ConfigurationWrite{sequence, stream, wanted, live, configuration->width, configuration->height, now()};
  TavrelLogSink::emit("TavrelMac:SCK configuration #%llu → %@ (%@)", sequence, configurationSummary(wanted),
                      configurationChanges(live, wanted));
  if (wanted.frameRate != live.frameRate) TavrelLogSink::emit("TavrelMac:SCK capture rate → %d fps", wanted.frameRate);

  auto race = std::make_shared<UpdateRace>();
  race->completion = [weak = weak_from_this(), main = env_.main.weak(), sequence](std::optional<CaptureError> error) {
    main.post([weak, sequence, error = std::move(error)] {
      if (auto self = weak.lock()) self->finishConfigurationWrite(sequence, error);
    });
  };
  env_.main.postAfter(kWriteTimeout,
                      [race] { race->finish(makeCaptureError(ScreenCaptureError::resizeTimedOut)); });
  stream->updateConfiguration(*configuration, [race](std::optional<CaptureError> error) { race->finish(std::move(error)); });
}

void ScreenCaptureService::finishConfigurationWrite(std::uint64_t sequence, std::optional<CaptureError> error) {
  requireOn(env_.main);
  if (!configurationWriteInFlight_ || configurationWriteInFlight_->sequence != sequence) return;
  const ConfigurationWrite write = std::move(*configurationWriteInFlight_);
  configurationWriteInFlight_.reset();
  const double elapsedMs = (now() - write.issuedAt) * 1000;
  if (error) {
    TavrelLogSink::emit("TavrelMac:SCK configuration #%llu failed after %.1f ms — %@ (it carried %@)", sequence,
                        elapsedMs, error->description, configurationSummary(write.carries));
    handleRefusedConfiguration(write, *error);
  } else {
    bool current = false;
    {
      std::lock_guard lock(rateLock_);
      const auto live = liveStream_.lock();
      current = live && live == write.stream.lock();
      if (current) live_ = write.carries;
    }
    if (current) {
      if (!sameSize(write.carries.pointSize, write.carries.pixelScale, write.previous.pointSize,
                    write.previous.pixelScale)) {
        pointPixelScale_ = write.carries.pixelScale;
        displaySizePoints_ = write.carries.pointSize;
        outputPixelWidth_ = write.pixelWidth;
        outputPixelHeight_ = write.pixelHeight;
        sizeWrite_ = SizeWrite{write.issuedAt, now()};
      }
      if (write.carries.showsCursor != write.previous.showsCursor) {
        TavrelLogSink::emit("TavrelMac:SCK cursor %@ the picture (display %u, update=%.1f ms)",
                            write.carries.showsCursor ? "back in" : "left out",
                            display_ ? display_->displayID : DisplayID{0}, elapsedMs);
      }
    }
  }
  writeLiveConfiguration();
}

void ScreenCaptureService::handleRefusedConfiguration(const ConfigurationWrite& write, const CaptureError& error) {
  std::vector<ConfigurationWaiter> failed;
  std::vector<ConfigurationWaiter> staying;
  bool keptWanting = false;
  for (auto& waiter : configurationWaiters_) {
    if (!waiter.metBy(write.carries)) {
      staying.push_back(std::move(waiter));
    } else if (write.sequence >= waiter.firstOwnWrite) {
      failed.push_back(std::move(waiter));
    } else {
      waiter.sawRefusal = true;
      keptWanting = true;
      staying.push_back(std::move(waiter));
    }
  }
  configurationWaiters_ = std::move(staying);
  if (!write.carries.showsCursor && write.previous.showsCursor) {
    bool askBack = false;
    {
      std::lock_guard lock(rateLock_);
      if (!desired_.showsCursor) {
        desired_.showsCursor = true;
        askBack = true;
      }
    }
    if (askBack) TavrelLogSink::emit("TavrelMac:SCK cursor could not be left out of the picture — asked back in");
  }
  refusedConfiguration_ = keptWanting ? std::nullopt : std::optional(write.carries);
  for (auto& waiter : failed) waiter.resume(std::unexpected(error));
}

void ScreenCaptureService::settleConfigurationWaiters() {
  if (configurationWaiters_.empty()) return;
  bool running = false;
  LiveConfiguration live;
  LiveConfiguration wanted;
  {
    std::lock_guard lock(rateLock_);
    running = !liveStream_.expired();
    live = live_;
    wanted = desired_;
  }
  const std::optional<LiveConfiguration> inFlight =
      configurationWriteInFlight_ ? std::optional(configurationWriteInFlight_->carries) : std::nullopt;
  std::vector<ConfigurationWaiter> staying;
  std::vector<std::pair<ConfigurationWaiter, ConfigurationWaiter::Result>> leaving;
  for (auto& waiter : configurationWaiters_) {
    const bool wantedStill = waiter.isCursor() ? std::get<bool>(waiter.wants) == wanted.showsCursor : waiter.metBy(wanted);
    if (running && waiter.metBy(live) && (!inFlight || waiter.metBy(*inFlight))) {
      auto text = waiterOutcomeText(waiter);
      leaving.emplace_back(std::move(waiter), std::move(text));
    } else if (wantedStill || (inFlight && waiter.metBy(*inFlight))) {
      staying.push_back(std::move(waiter));
    } else {
      leaving.emplace_back(std::move(waiter), std::unexpected(makeCaptureError(ScreenCaptureError::resizeSuperseded)));
    }
  }
  configurationWaiters_ = std::move(staying);
  for (auto& [waiter, result] : leaving) waiter.resume(std::move(result));
}

std::string ScreenCaptureService::waiterOutcomeText(const ConfigurationWaiter& waiter) const {
  if (waiter.isCursor()) return "";
  const double registered = waiter.registeredAt;
  if (!sizeWrite_) return "already at that size since the start";
  const auto render = [](std::string_view format, double ms) {
    const std::array<FormatArg, 1> args{FormatArg(ms)};
    return TavrelLogSink::render(format, args);
  };
  if (!(sizeWrite_->answered > registered)) return render("already taken %.0f ms before", (registered - sizeWrite_->answered) * 1000);
  std::string text;
  if (registered > sizeWrite_->issuedAt) {
    text = render("issued %.0f ms earlier, with the display change", (registered - sizeWrite_->issuedAt) * 1000);
  } else if (sizeWrite_->issuedAt - registered < 0.001) {
    text = "issued now";
  } else {
    text = render("issued %.0f ms later, behind another update", (sizeWrite_->issuedAt - registered) * 1000);
  }
  return waiter.sawRefusal ? "an earlier one refused, " + text : text;
}

void ScreenCaptureService::cancelConfigurationWrites() {
  configurationWriteInFlight_.reset();
  refusedConfiguration_.reset();
  sizeWrite_.reset();
  auto former = std::exchange(configurationWaiters_, {});
  for (auto& waiter : former) {
    if (waiter.isCursor()) {
      waiter.resume(std::string());
    } else {
      waiter.resume(std::unexpected(makeCaptureError(ScreenCaptureError::notRunning)));
    }
  }
}

}  // namespace tavrel
