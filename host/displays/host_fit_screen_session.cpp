#include "host/displays/host_fit_screen_session.h"

#include <cmath>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/display/virtual_displays.h"

namespace tavrel {

namespace {

constexpr const char* kAlreadyStarting = "This display change is already starting.";
constexpr const char* kCancelled = "This display change was cancelled.";

std::string homeText(const std::optional<VirtualDisplayShape>& home) {
  return home ? HostVirtualDisplay::shapeText(*home) : std::string("none — a leave destroys");
}

VirtualDisplayShape shapeOf(Size pixels) {
  return VirtualDisplayShape{Size{pixels.width / 2, pixels.height / 2}, static_cast<std::uint32_t>(pixels.width),
                             static_cast<std::uint32_t>(pixels.height)};
}

}  // namespace

std::shared_ptr<HostFitScreenSession> HostFitScreenSession::make(std::shared_ptr<HostVirtualDisplayPool> pool) {
  auto session = std::shared_ptr<HostFitScreenSession>(new HostFitScreenSession(std::move(pool)));
  session->wire();
  return session;
}

HostFitScreenSession::HostFitScreenSession(std::shared_ptr<HostVirtualDisplayPool> pool)
    : pool_(std::move(pool)), display_(HostVirtualDisplay::make(pool_, VirtualDisplayPool::Role::fill)) {}

void HostFitScreenSession::wire() {
  const std::weak_ptr<HostFitScreenSession> weak = weak_from_this();
  display_->onResizeApplied = [weak](std::uint32_t id, const VirtualDisplayShape& shape) {
    const auto self = weak.lock();
    if (self && self->onReshapeApplied) self->onReshapeApplied(id, shape);
  };
  display_->onSystemTermination = [weak] {
    if (const auto self = weak.lock()) self->displayTerminatedBySystem();
  };
}

Size HostFitScreenSession::evenSize(double width, double height) {
  auto even = [](double d) { return std::max(2.0, 2.0 * std::round(d / 2.0)); };
  return Size{even(width), even(height)};
}

std::optional<HostClientID> HostFitScreenSession::activeOwner() const {
  if (!active_) return std::nullopt;
  return active_->owner;
}

std::optional<std::uint32_t> HostFitScreenSession::activeDisplayID() const {
  if (!active_) return std::nullopt;
  return active_->displayID;
}

std::optional<HostClientID> HostFitScreenSession::parkedOwner() const {
  if (!parked_) return std::nullopt;
  return parked_->owner;
}

std::optional<FitScreenSession::Lingering> HostFitScreenSession::lingering() const {
  if (!lingering_) return std::nullopt;
  return Lingering{lingering_->atHome};
}

bool HostFitScreenSession::isActive(HostClientID client, std::uint32_t pixelWidth, std::uint32_t pixelHeight) const {
  if (isEntering_ || !active_ || active_->owner != client) return false;
  const Size even = evenSize(pixelWidth, pixelHeight);
  return active_->pixelSize.width == even.width && active_->pixelSize.height == even.height;
}

bool HostFitScreenSession::canTake(Size pixels) const {
  const auto max = display_->maxPixels();
  return display_->displayID() && max.width > 0 && max.height > 0 && max.width >= pixels.width &&
         max.height >= pixels.height;
}

bool HostFitScreenSession::canTake(const VirtualDisplayShape& shape) const {
  return canTake(Size{double(shape.pixelWidth), double(shape.pixelHeight)});
}

const HostFitScreenSession::Record* HostFitScreenSession::reshapeTarget(HostClientID client,
                                                                        const std::optional<std::string>& deviceKey,
                                                                        Size pixels) const {
  if (!canTake(pixels)) return nullptr;
  if (parked_ && parked_->owner == client) return &*parked_;
  if (active_ && active_->owner == client) return &*active_;
  if (lingering_ && lingering_->deviceKey && deviceKey && *lingering_->deviceKey == *deviceKey) return &*lingering_;
  return nullptr;
}

bool HostFitScreenSession::belongsTo(HostClientID owner, const std::optional<std::string>& deviceKey,
                                     const VirtualDisplayShape& size) const {
  return reshapeTarget(owner, deviceKey, evenSize(size.pixelWidth, size.pixelHeight)) != nullptr;
}

// No home: parking keeps a display at the own display's shape so that the own display, behind
// it, shows the same as before; here no display shows another's picture, so a parked display
// would be a screen nobody sees. A leave gives the display back instead.
std::optional<VirtualDisplayShape> HostFitScreenSession::homeShape(std::optional<std::uint32_t>) const {
  return std::nullopt;
}

void HostFitScreenSession::ended(const Record& record, std::optional<std::string> message) {
  if (onEnded) onEnded(record.owner, record.previousPinnedDisplayID, std::move(message), record.displayID);
}

std::optional<HostFitScreenSession::Exited> HostFitScreenSession::exitActive(const std::string& reason) {
  if (!active_) return std::nullopt;
  const Record record = *active_;
  active_.reset();
  display_->destroy(false);
  TavrelLogSink::emit("TavrelMac:fitscreen exited reason=%@ peer=%@", reason, record.owner.shortID());
  return Exited{record.owner, record.previousPinnedDisplayID, record.displayID};
}

Task<FitScreenSession::EnterResult> HostFitScreenSession::enter(std::string deviceName, HostClientID client,
                                                                std::optional<std::string> deviceKey,
                                                                std::optional<std::uint32_t> returnDisplay,
                                                                double pixelWidth, double pixelHeight) {
  auto keep = shared_from_this();
  requireOn(main());
  std::optional<std::string> refusal;
  if (!display_->isAvailable()) {
    refusal = std::string(kCannotReshapeDisplayText);
  } else if (isEntering_) {
    refusal = kAlreadyStarting;
  }
  if (refusal) {
    TavrelLogSink::emit("TavrelMac:fitscreen refused before any display work — %@", *refusal);
    co_return std::unexpected(*refusal);
  }
  const Size pixels = evenSize(pixelWidth, pixelHeight);
  const VirtualDisplayShape shape = shapeOf(pixels);

  if (const Record* target = reshapeTarget(client, deviceKey, pixels)) {
    const std::string from = parked_ ? "parked" : active_ ? "fitted" : lingering_->atHome ? "kept" : "lingering";
    const Record record = *target;
    if (lingering_) cancelLingerExpiry();
    TavrelSpan span;
    isEntering_ = true;
    reshapeOwner_ = client;
    const int generation = ++enterGeneration_;
    Task<HostVirtualDisplay::Result> resize = display_->resize(shape);
    const auto resized = co_await std::move(resize);
    if (!resized) {
      TavrelLogSink::emit("TavrelMac:fitscreen resize of %@ display=%u failed — rebuilding", from, record.displayID);
      isEntering_ = false;
      reshapeOwner_.reset();
    } else if (enterGeneration_ != generation) {
      TavrelLogSink::emit("TavrelMac:fitscreen resize abandoned — exited while it ran");
      isEntering_ = false;
      reshapeOwner_.reset();
      co_return std::unexpected(std::string(kCancelled));
    } else {
      lingering_.reset();
      parked_.reset();
      active_ = Record{record.displayID, client, deviceKey, record.previousPinnedDisplayID, pixels, record.home};
      builtDisplayIDs_.insert(record.displayID);
      TavrelLogSink::emit("TavrelMac:fitscreen entered display=%u %.0f×%.0f pt @%.0fx peer=%@ by resize from %@ total=%.1f ms",
                          record.displayID, resized->points.width, resized->points.height, resized->scale,
                          client.shortID(), from, span.ms());
      isEntering_ = false;
      reshapeOwner_.reset();
      co_return record.displayID;
    }
  }

  // Build anew.
  std::optional<VirtualDisplayShape> stateHome;
  if (active_ && active_->home) {
    stateHome = active_->home;
  } else if (parked_) {
    stateHome = parked_->home;
  } else if (lingering_) {
    stateHome = lingering_->home;
  }
  const bool hadDisplay = holdsDisplay();
  std::optional<std::uint32_t> previous = returnDisplay;
  if (lingering_) {
    previous = lingering_->previousPinnedDisplayID;
    cancelLingerExpiry();
    lingering_.reset();
    TavrelLogSink::emit("TavrelMac:fitscreen lingering display dropped — a different fit was asked for");
  }
  if (parked_) {
    previous = parked_->previousPinnedDisplayID;
    parked_.reset();
    TavrelLogSink::emit("TavrelMac:fitscreen parked display dropped — %@ asked for a fit", client.shortID());
  }
  if (active_) {
    previous = active_->previousPinnedDisplayID;
    const HostClientID oldOwner = active_->owner;
    if (oldOwner == client) {
      TavrelLogSink::emit("TavrelMac:fitscreen refit for %@ — rebuilding", client.shortID());
      exitActive("refit");
    } else {
      TavrelLogSink::emit("TavrelMac:fitscreen taken over from %@ by %@", oldOwner.shortID(), client.shortID());
      exitActive("taken over by " + client.shortID());
      if (onDisplaced) onDisplaced(oldOwner, deviceName);
    }
  }
  const auto home = hadDisplay ? stateHome : homeShape(previous);
  TavrelSpan span;
  isEntering_ = true;
  reshapeOwner_ = client;
  const int generation = ++enterGeneration_;
  const int j = 2 * static_cast<int>(std::ceil(1.3 * std::max(pixels.width, pixels.height) / 2.0));
  const DisplayPixelSize maxPixels{std::max(j, home ? static_cast<int>(home->pixelWidth) : 0),
                                   std::max(j, home ? static_cast<int>(home->pixelHeight) : 0)};
  Task<HostVirtualDisplay::Result> create =
      display_->create(shape, maxPixels, HostVirtualDisplay::displayName(deviceName), deviceKey, std::nullopt,
                       std::nullopt);
  const auto made = co_await std::move(create);
  if (!made) {
    isEntering_ = false;
    reshapeOwner_.reset();
    co_return std::unexpected(HostVirtualDisplay::failureText(made.error()));
  }
  if (enterGeneration_ != generation) {
    TavrelLogSink::emit("TavrelMac:fitscreen enter abandoned — exited while starting");
    display_->destroy(false);
    isEntering_ = false;
    reshapeOwner_.reset();
    co_return std::unexpected(std::string(kCancelled));
  }
  active_ = Record{made->displayID, client, deviceKey, previous, pixels, home};
  builtDisplayIDs_.insert(made->displayID);
  TavrelLogSink::emit("TavrelMac:fitscreen entered display=%u %.0f×%.0f pt @%.0fx peer=%@ home=%@ total=%.1f ms",
                      made->displayID, made->points.width, made->points.height, made->scale, client.shortID(),
                      homeText(home), span.ms());
  isEntering_ = false;
  reshapeOwner_.reset();
  co_return made->displayID;
}

bool HostFitScreenSession::exit(HostClientID owner, const std::string& reason, bool keepForReturn) {
  if (parked_ && parked_->owner == owner) return end(reason, std::nullopt);
  if (!active_ || active_->owner != owner) return false;
  if (keepForReturn && !isEntering_) return startLinger(reason);
  return end(reason, std::nullopt);
}

bool HostFitScreenSession::end(const std::string& reason, const std::optional<std::string>& notice) {
  ++enterGeneration_;
  if (lingering_) {
    endLinger(reason);
    return true;
  }
  if (parked_) {
    const Record record = *parked_;
    parked_.reset();
    display_->destroy(false);
    TavrelLogSink::emit("TavrelMac:fitscreen parked display ended reason=%@ display=%u", reason, record.displayID);
    ended(record, notice);
    return true;
  }
  const Record* active = active_ ? &*active_ : nullptr;
  if (!active) return false;
  const Record record = *active;
  exitActive(reason);
  ended(record, notice);
  return true;
}

void HostFitScreenSession::endParked(const std::string& reason) {
  if (!parked_) return;
  const Record record = *parked_;
  parked_.reset();
  display_->destroy(false);
  TavrelLogSink::emit("TavrelMac:fitscreen parked display ended reason=%@ display=%u", reason, record.displayID);
  ended(record, std::nullopt);
}

FitScreenSession::MirrorCheck HostFitScreenSession::checkMirrorAfterDisplayChange(const std::string&, bool) {
  // Nothing is put behind the fill display on X, so there is no mirror to lose or repair.
  return MirrorCheck::carryOn;
}

bool HostFitScreenSession::startLinger(const std::string& reason) {
  if (!active_) return false;
  ++enterGeneration_;
  Record record = *active_;
  active_.reset();
  record.atHome = false;
  lingering_ = record;
  armLingerExpiry(std::nullopt);
  TavrelLogSink::emit(
      "TavrelMac:fitscreen lingering display=%u — kept until somebody uses this Mac (or %.0fs) reason=%@ peer=%@",
      record.displayID, kLingerSeconds, reason, record.owner.shortID());
  if (onLingerBegan) onLingerBegan();
  return true;
}

void HostFitScreenSession::armLingerExpiry(std::optional<double> seconds) {
  cancelLingerExpiry();
  lingerWork_ = main().postAfter(seconds.value_or(kLingerSeconds),
                                 [weak = weak_from_this()] {
                                   if (const auto self = weak.lock()) self->lingerExpired();
                                 });
}

void HostFitScreenSession::cancelLingerExpiry() {
  lingerWork_.cancel();
  lingerWork_ = TimerHandle();
  lingerExpiryOwed_ = false;
}

void HostFitScreenSession::lingerExpired() {
  lingerWork_ = TimerHandle();
  if (isDisplayAsleep && isDisplayAsleep()) {
    lingerExpiryOwed_ = true;
    TavrelLogSink::emit(
        "TavrelMac:fitscreen linger window ran out with the display asleep — giving it back after the next wake");
    return;
  }
  endLinger("nobody came back");
}

void HostFitScreenSession::endLinger(const std::string& reason) {
  if (!lingering_) return;
  cancelLingerExpiry();
  const Record record = *lingering_;
  lingering_.reset();
  display_->destroy(false);
  TavrelLogSink::emit("TavrelMac:fitscreen linger ended reason=%@ display=%u", reason, record.displayID);
  ended(record, std::nullopt);
}

void HostFitScreenSession::displayDidWake() {
  if (lingerExpiryOwed_ && lingering_) {
    lingerExpiryOwed_ = false;
    TavrelLogSink::emit("TavrelMac:fitscreen display awake — the owed give-back in %.0fs", kOwedGiveBackSeconds);
    armLingerExpiry(kOwedGiveBackSeconds);
  }
}

std::optional<std::uint32_t> HostFitScreenSession::adoptLingering(HostClientID client,
                                                                  const std::optional<std::string>& deviceKey,
                                                                  std::uint32_t pixelWidth, std::uint32_t pixelHeight) {
  if (isEntering_ || active_ || !lingering_ || lingering_->atHome) return std::nullopt;
  const Size even = evenSize(pixelWidth, pixelHeight);
  if (even.width != lingering_->pixelSize.width || even.height != lingering_->pixelSize.height) return std::nullopt;
  if (lingering_->deviceKey && (!deviceKey || *deviceKey != *lingering_->deviceKey)) {
    TavrelLogSink::emit("TavrelMac:fitscreen lingering display not adopted — it belongs to another device");
    return std::nullopt;
  }
  cancelLingerExpiry();
  Record record = *lingering_;
  lingering_.reset();
  record.owner = client;
  record.atHome = false;
  active_ = record;
  builtDisplayIDs_.insert(record.displayID);
  TavrelLogSink::emit("TavrelMac:fitscreen adopted the lingering display=%u %.0f×%.0f px peer=%@ — no display work",
                      record.displayID, record.pixelSize.width, record.pixelSize.height, client.shortID());
  return record.displayID;
}

bool HostFitScreenSession::reserveParkForReturn(HostClientID owner, bool keepDisplay) {
  if (isEntering_ || !active_ || active_->owner != owner || !active_->home) return false;
  if (!canTake(*active_->home)) return false;
  if (pool_->displays().onlineDisplayIDs().size() > kMostDisplaysForPark) return false;
  if (keepDisplay && isDisplayAsleep && isDisplayAsleep()) return false;
  isEntering_ = true;
  reshapeOwner_ = owner;
  parkReserved_ = true;
  isKeepingDisplayForReturn_ = keepDisplay;
  return true;
}

Task<FitScreenSession::ParkOutcome> HostFitScreenSession::parkForLeave(HostClientID owner) {
  auto keep = shared_from_this();
  if (!parkReserved_) co_return ParkOutcome{};
  parkReserved_ = false;
  const bool keepForReturn = isKeepingDisplayForReturn_;
  ParkOutcome outcome;
  if (active_ && active_->owner == owner && active_->home && canTake(*active_->home)) {
    const Record record = *active_;
    TavrelSpan span;
    const int generation = ++enterGeneration_;
    Task<HostVirtualDisplay::Result> resize = display_->resize(*record.home);
    const auto resized = co_await std::move(resize);
    if (!resized) {
      if (enterGeneration_ == generation) {
        TavrelLogSink::emit("TavrelMac:fitscreen park of display=%u failed — destroying instead", record.displayID);
        end("park failed", std::nullopt);
        outcome.kind = ParkKind::ended;
      }
    } else if (enterGeneration_ != generation) {
      TavrelLogSink::emit("TavrelMac:fitscreen park abandoned — exited while it ran");
    } else {
      active_.reset();
      if (keepForReturn) {
        Record kept = record;
        kept.atHome = true;
        lingering_ = kept;
        armLingerExpiry(std::nullopt);
        TavrelLogSink::emit(
            "TavrelMac:fitscreen parked display=%u at this Mac's own shape %@ and kept for the device's return — %@ "
            "left with another viewer watching (or %.0fs) total=%.1f ms",
            record.displayID, homeText(record.home), record.owner.shortID(), kLingerSeconds, span.ms());
        if (onLingerBegan) onLingerBegan();
      } else {
        parked_ = record;
        TavrelLogSink::emit("TavrelMac:fitscreen parked display=%u at this Mac's own shape %@ peer=%@ total=%.1f ms",
                            record.displayID, homeText(record.home), record.owner.shortID(), span.ms());
      }
      outcome = ParkOutcome{ParkKind::parked, record.displayID};
    }
  }
  isEntering_ = false;
  isKeepingDisplayForReturn_ = false;
  reshapeOwner_.reset();
  co_return outcome;
}

bool HostFitScreenSession::reserveLingeringPark() {
  if (isEntering_ || !lingering_ || lingering_->atHome || !lingering_->home || !canTake(*lingering_->home)) {
    return false;
  }
  if (pool_->displays().onlineDisplayIDs().size() > kMostDisplaysForPark) return false;
  cancelLingerExpiry();
  isEntering_ = true;
  lingeringParkReserved_ = true;
  return true;
}

Task<FitScreenSession::ParkOutcome> HostFitScreenSession::runLingeringPark() {
  auto keep = shared_from_this();
  if (!lingeringParkReserved_) co_return ParkOutcome{};
  lingeringParkReserved_ = false;
  ParkOutcome outcome;
  if (lingering_ && !lingering_->atHome && lingering_->home && canTake(*lingering_->home)) {
    const Record record = *lingering_;
    TavrelSpan span;
    const int generation = ++enterGeneration_;
    Task<HostVirtualDisplay::Result> resize = display_->resize(*record.home);
    const auto resized = co_await std::move(resize);
    if (!resized) {
      if (enterGeneration_ == generation) {
        TavrelLogSink::emit("TavrelMac:fitscreen park of the lingering display=%u failed — ending it",
                            record.displayID);
        endLinger("park for a viewer failed");
        outcome.kind = ParkKind::ended;
      }
    } else if (enterGeneration_ != generation) {
      TavrelLogSink::emit("TavrelMac:fitscreen park of the lingering display abandoned — ended while it ran");
    } else if (lingering_) {
      lingering_->atHome = true;
      armLingerExpiry(std::nullopt);
      TavrelLogSink::emit(
          "TavrelMac:fitscreen lingering display=%u parked at this Mac's own shape %@ — a viewer connected; still kept "
          "for the device (or %.0fs) total=%.1f ms",
          record.displayID, homeText(record.home), kLingerSeconds, span.ms());
      outcome = ParkOutcome{ParkKind::parked, record.displayID};
    }
  } else if (lingering_) {
    armLingerExpiry(std::nullopt);
  }
  isEntering_ = false;
  isKeepingDisplayForReturn_ = false;
  co_return outcome;
}

void HostFitScreenSession::displayTerminatedBySystem() {
  if (lingering_) {
    cancelLingerExpiry();
    const Record record = *lingering_;
    lingering_.reset();
    TavrelLogSink::emit("TavrelMac:fitscreen lingering display terminated by system");
    ended(record, std::nullopt);
  } else if (parked_) {
    const Record record = *parked_;
    parked_.reset();
    TavrelLogSink::emit("TavrelMac:fitscreen parked display terminated by system");
    ended(record, std::nullopt);
  } else if (active_) {
    const Record record = *active_;
    active_.reset();
    TavrelLogSink::emit("TavrelMac:fitscreen ended — display terminated by system");
    ended(record, std::nullopt);
  }
}

}  // namespace tavrel
