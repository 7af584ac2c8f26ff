#include "host/input/input_injection_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>

#include "base/await_posted.h"
#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/viewport_math.h"

namespace tavrel {
namespace {

constexpr std::size_t kInjectedRing = 96;
constexpr double kBoundsCacheSeconds = 0.5;
constexpr double kWakeInterval = 10.0;

bool containsPoint(const Rect& r, Point p) {
  return r.origin.x <= p.x && p.x < r.origin.x + r.size.width && r.origin.y <= p.y &&
         p.y < r.origin.y + r.size.height;
}

Point clampInto(Point p, const Rect& r) {
  if (r.size.width <= 1 || r.size.height <= 1) return p;
  return {std::min(std::max(p.x, r.origin.x), r.origin.x + r.size.width - 1),
          std::min(std::max(p.y, r.origin.y), r.origin.y + r.size.height - 1)};
}

std::uint64_t modifierKeyFlag(std::uint16_t keyCode) {
  switch (keyCode) {
    case 55:
    case 54:
      return 0x100000;
    case 56:
    case 60:
      return 0x20000;
    case 58:
    case 61:
      return 0x80000;
    case 59:
    case 62:
      return 0x40000;
    default:
      return 0;
  }
}

std::int64_t roundAway(double v) { return static_cast<std::int64_t>(std::llround(v)); }

}  // namespace

std::shared_ptr<InputInjectionService> InputInjectionService::make(Dependencies dependencies) {
  return std::shared_ptr<InputInjectionService>(new InputInjectionService(std::move(dependencies)));
}

InputInjectionService::InputInjectionService(Dependencies d)
    : injectQueue_(d.injectQueue),
      pasteQueue_(d.pasteQueue),
      layoutExecutor_(d.layoutExecutor),
      poster_(std::move(d.poster)),
      settings_(std::move(d.settings)),
      pasteboard_(std::move(d.pasteboard)),
      displays_(std::move(d.displays)),
      wakeDisplay_(std::move(d.wakeDisplay)),
      layoutMap_(std::move(d.layout)),
      pipe_(d.injectQueue) {
  TAVREL_CHECK(poster_ && settings_ && pasteboard_, "input injection needs its platform pieces");
}

InputInjectionService::~InputInjectionService() {
  for (auto& [client, repeat] : keyRepeats_) repeat.timer.cancel();
}

// --- any thread ---

void InputInjectionService::noteRemoteInput() {
  const double t = now();
  {
    std::lock_guard lock(wakeLock_);
    if (t - wakeThrottle_ < kWakeInterval) return;
    wakeThrottle_ = t;
  }
  if (!wakeDisplay_) return;
  layoutExecutor_.post([weak = weakSelf()] {
    if (auto self = weak.lock()) self->wakeDisplay_();
  });
}

double InputInjectionService::noteArrival(bool relative, bool move) {
  const double t = now();
  arrivalGaps_.noteInterval(t);
  std::lock_guard lock(countersLock_);
  if (move) {
    ++move_;
  } else if (relative) {
    ++relative_;
  } else {
    ++absolute_;
  }
  return t;
}

void InputInjectionService::handOffPointer(std::move_only_function<void(InputInjectionService&)> work) {
  std::int64_t depth = 0;
  {
    std::lock_guard lock(countersLock_);
    depth = ++inFlight_;
  }
  queueDepth_.noteDepth(depth);
  dispatch(std::move(work));
}

void InputInjectionService::dispatch(std::move_only_function<void(InputInjectionService&)> work) {
  injectQueue_.post([weak = weakSelf(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

void InputInjectionService::prepareSource() {
  dispatch([](InputInjectionService& self) {
    if (auto made = self.poster_->source(); !made) self.logSourceUnavailableOnce(made.error());
  });
}

void InputInjectionService::noteQueueSide(double arrivedAt) {
  queueWait_.note((now() - arrivedAt) * 1000);
  std::lock_guard lock(countersLock_);
  inFlight_ = std::max<std::int64_t>(inFlight_ - 1, 0);
}

std::int64_t InputInjectionService::inFlight() const {
  std::lock_guard lock(countersLock_);
  return inFlight_;
}

InputSecondStats InputInjectionService::takeSecondStats() {
  InputSecondStats stats;
  {
    std::lock_guard lock(countersLock_);
    stats.absolute = std::exchange(absolute_, 0);
    stats.relative = std::exchange(relative_, 0);
    stats.move = std::exchange(move_, 0);
  }
  stats.arrivalGaps = arrivalGaps_.drain();
  stats.queueWait = queueWait_.drain();
  stats.postDuration = postDuration_.drain();
  stats.postGaps = postGaps_.drain();
  stats.queueDepthPeak = queueDepth_.drain().peak;
  return stats;
}

InputInjectionService::InjectedMatch InputInjectionService::wasInjectedRecently(const HostClientID& client,
                                                                                Point point, double within,
                                                                                double tolerance) {
  std::lock_guard lock(injectedLock_);
  const double t = now();
  auto near = [&](const InjectedLocation& e) {
    return std::abs(e.point.x - point.x) <= tolerance && std::abs(e.point.y - point.y) <= tolerance;
  };
  auto newest = std::find_if(injectedLocations_.rbegin(), injectedLocations_.rend(),
                             [&](const InjectedLocation& e) { return e.client == client; });
  if (newest == injectedLocations_.rend()) return {false, std::numeric_limits<double>::max()};
  const double age = t - newest->at;
  if (newest == injectedLocations_.rbegin() && near(*newest)) return {true, age};
  for (auto it = newest; it != injectedLocations_.rend(); ++it) {
    if (it->client != client) continue;
    if (t - it->at > within) return {false, age};
    if (near(*it)) return {true, age};
  }
  return {false, age};
}

std::uint32_t InputInjectionService::adoptCursorLocation(Point point, const HostClientID& client) {
  std::lock_guard lock(gestureLock_);
  auto& bag = bagLocked(client);
  bag.relativeCursorLocation = point;
  return bag.lastCursorSequence;
}

std::pair<std::optional<Point>, std::uint32_t> InputInjectionService::relativeCursor(const HostClientID& client) {
  std::lock_guard lock(gestureLock_);
  auto it = gestureBags_.find(client);
  if (it == gestureBags_.end()) return {std::nullopt, 0};
  return {it->second.relativeCursorLocation, it->second.lastCursorSequence};
}

std::optional<GestureBag> InputInjectionService::bag(const HostClientID& client) const {
  std::lock_guard lock(gestureLock_);
  auto it = gestureBags_.find(client);
  if (it == gestureBags_.end()) return std::nullopt;
  return it->second;
}

GestureBag& InputInjectionService::bagLocked(const HostClientID& client) { return gestureBags_[client]; }

void InputInjectionService::clearDisplayBoundsCache() {
  std::lock_guard lock(boundsLock_);
  boundsCache_.clear();
}

std::optional<Rect> InputInjectionService::cachedDisplayBounds(DisplayID display) {
  const double t = now();
  {
    std::lock_guard lock(boundsLock_);
    auto it = boundsCache_.find(display);
    if (it != boundsCache_.end() && t - it->second.second < kBoundsCacheSeconds) return it->second.first;
  }
  std::optional<Rect> bounds;
  if (auto frame = displays_ ? displays_->bounds(display) : std::nullopt) {
    bounds = Rect{{frame->x, frame->y}, {frame->width, frame->height}};
  }
  std::lock_guard lock(boundsLock_);
  boundsCache_[display] = {bounds, t};
  return bounds;
}

Point InputInjectionService::globalPoint(Point local, DisplayID display, std::span<const DisplayID> crossable) {
  const Rect b = cachedDisplayBounds(display).value_or(Rect{});
  const Point g{local.x + b.origin.x, local.y + b.origin.y};
  if (containsPoint(b, g)) return clampInto(g, b);
  for (DisplayID other : crossable) {
    if (other == display) continue;
    if (auto bounds = cachedDisplayBounds(other); bounds && containsPoint(*bounds, g)) return g;
  }
  return clampInto(g, b);
}

// --- flags and stuck modifiers ---

std::uint64_t InputInjectionService::stuckModifierFlags(const GestureBag& bag) {
  std::uint64_t explained = 0;
  for (auto key : bag.hidKeysDown) explained |= modifierKeyFlag(key);
  return bag.modifierFlags & 0x1E0000 & ~explained;
}

std::string InputInjectionService::modifierNames(std::uint64_t flags) {
  if (flags == 0) return "none";
  std::string names;
  const std::pair<std::uint64_t, const char*> order[] = {
      {0x100000, "cmd"}, {0x80000, "opt"}, {0x40000, "ctrl"}, {0x20000, "shift"}};
  for (const auto& [bit, name] : order) {
    if ((flags & bit) == 0) continue;
    if (!names.empty()) names += "+";
    names += name;
  }
  return names;
}

std::uint64_t InputInjectionService::keptModifierFlags(const GestureBag& bag) {
  const std::uint64_t kept = bag.modifierFlags & 0xFF0100;
  if (kept != bag.modifierFlags) {
    TavrelLogSink::emit("TavrelMac:input dropped undocumented modifier bits raw=0x%llx kept=0x%llx",
                        bag.modifierFlags, kept);
  }
  return kept;
}

std::uint64_t InputInjectionService::pointerFlags(const GestureBag& bag) {
  return keptModifierFlags(bag) & ~stuckModifierFlags(bag);
}

std::uint64_t InputInjectionService::pointerFlags(const HostClientID& client) {
  std::optional<GestureBag> copy = bag(client);
  return copy ? pointerFlags(*copy) : 0;
}

void InputInjectionService::reportStuckModifiers(const HostClientID& client, const GestureBag& bag, bool isDown,
                                                 std::uint16_t keyCode) {
  const std::uint64_t stuck = stuckModifierFlags(bag);
  auto it = stuckModifierReports_.find(client);
  const std::uint64_t previous = it == stuckModifierReports_.end() ? 0 : it->second;
  if (stuck == previous) return;
  if (stuck == 0) {
    stuckModifierReports_.erase(client);
  } else {
    stuckModifierReports_[client] = stuck;
  }
  std::string keys;
  for (auto key : bag.hidKeysDown) keys += (keys.empty() ? "" : ",") + std::to_string(key);
  TavrelLogSink::emit("TavrelMac:input client=%@ stuck modifiers 0x%llx → 0x%llx (%@) via=%@ code=%d flags=0x%llx "
                      "keysDown=%@",
                      client.shortID(), previous, stuck, modifierNames(stuck), isDown ? "down" : "up",
                      static_cast<int>(keyCode), bag.modifierFlags, keys);
}

// --- posting ---

void InputInjectionService::logSourceUnavailableOnce(InputPostError error) {
  std::lock_guard lock(sourceLogLock_);
  if (sourceUnavailableLogged_) return;
  sourceUnavailableLogged_ = true;
  TavrelLogSink::emit("TavrelMac:input event source unavailable — %@; nothing is posted until it can be made",
                      describe(error));
}

bool InputInjectionService::postEvent(const InputEvent& event) {
  auto posted = poster_->post(event);
  if (posted) {
    std::lock_guard lock(sourceLogLock_);
    sourceUnavailableLogged_ = false;
    return true;
  }
  if (posted.error() == InputPostError::sourceUnavailable) logSourceUnavailableOnce(posted.error());
  return false;
}

void InputInjectionService::recordInjectedLocation(Point point) {
  std::lock_guard lock(injectedLock_);
  if (injectedLocations_.size() >= kInjectedRing) injectedLocations_.pop_front();
  injectedLocations_.push_back({point, now(), currentClient_});
}

std::optional<Point> InputInjectionService::currentCursor() {
  auto location = poster_->cursorLocation();
  if (!location) return std::nullopt;
  return Point{location->x, location->y};
}

bool InputInjectionService::postMouse(MouseEventType type, Point location, std::uint64_t flags,
                                      std::int64_t clickState, std::int64_t eventNumber,
                                      std::optional<std::int64_t> buttonNumber, std::optional<double> pressure) {
  if (!poster_->source()) {
    logSourceUnavailableOnce(InputPostError::sourceUnavailable);
    return false;
  }
  MouseEvent event;
  event.type = type;
  event.location = {location.x, location.y};
  event.flags = flags;
  event.clickState = clickState;
  event.eventNumber = eventNumber;
  event.buttonNumber = buttonNumber;
  if (pressure && *pressure > 0) event.pressure = std::min(*pressure, 1.0);
  recordInjectedLocation(location);
  const bool carriesDelta = type == MouseEventType::moved || type == MouseEventType::leftDragged ||
                            type == MouseEventType::rightDragged || type == MouseEventType::otherDragged;
  if (carriesDelta && previousMouseLocation_) {
    event.deltaX = roundAway(location.x - previousMouseLocation_->x);
    event.deltaY = roundAway(location.y - previousMouseLocation_->y);
  }
  previousMouseLocation_ = location;
  const double t0 = now();
  postGaps_.noteInterval(t0);
  const bool ok = postEvent(event);
  postDuration_.note((now() - t0) * 1000);
  return ok;
}

void InputInjectionService::postMouseMoved(std::uint64_t flags, Point at) {
  postMouse(MouseEventType::moved, at, flags, lastClickState_, lastMouseEventNumber_, std::nullopt, std::nullopt);
}

std::int64_t InputInjectionService::pressNumber(MouseButton button, Point at) {
  auto& state = buttons_[button];
  state.eventNumber = ++mouseEventCounter_;
  state.dragged = false;
  state.pressedAt = at;
  return state.eventNumber;
}

void InputInjectionService::noteDrag(MouseButton button, Point at) {
  auto it = buttons_.find(button);
  if (it == buttons_.end() || !it->second.pressedAt) return;
  if (std::hypot(at.x - it->second.pressedAt->x, at.y - it->second.pressedAt->y) > 4) it->second.dragged = true;
}

std::int64_t InputInjectionService::dragEventNumber(MouseButton button, Point at) {
  noteDrag(button, at);
  auto& state = buttons_[button];
  if (state.eventNumber == 0) state.eventNumber = ++mouseEventCounter_;
  return state.eventNumber;
}

std::pair<std::int64_t, bool> InputInjectionService::releaseNumber(MouseButton button, Point at) {
  noteDrag(button, at);
  auto it = buttons_.find(button);
  if (it == buttons_.end() || it->second.eventNumber == 0) {
    const bool dragged = it != buttons_.end() && it->second.dragged;
    if (it != buttons_.end()) buttons_.erase(it);
    return {++mouseEventCounter_, dragged};
  }
  const auto result = std::make_pair(it->second.eventNumber, it->second.dragged);
  buttons_.erase(it);
  return result;
}

void InputInjectionService::postRelease(MouseButton button, std::uint64_t flags, Point at, std::int64_t clickState,
                                        std::optional<double> pressure) {
  if (!poster_->source()) {
    // The release's bookkeeping waits for a release that can be posted.
    logSourceUnavailableOnce(InputPostError::sourceUnavailable);
    return;
  }
  const auto [number, dragged] = releaseNumber(button, at);
  const std::int64_t state = dragged ? 0 : clickState;
  MouseEventType type = MouseEventType::otherUp;
  std::optional<std::int64_t> buttonNumber;
  if (button == MouseButton::left) {
    type = MouseEventType::leftUp;
  } else if (button == MouseButton::right) {
    type = MouseEventType::rightUp;
  } else {
    buttonNumber = static_cast<std::int64_t>(button);
  }
  postMouse(type, at, flags, state, number, buttonNumber, pressure);
  lastMouseEventNumber_ = number;
  lastClickState_ = state;
}

void InputInjectionService::appendGlide(InjectionSteps& steps, const HostClientID& client, std::uint64_t flags,
                                        Point target) {
  std::optional<Point> start;
  {
    std::lock_guard lock(gestureLock_);
    auto it = gestureBags_.find(client);
    if (it != gestureBags_.end()) start = it->second.relativeCursorLocation;
  }
  if (!start) start = currentCursor();
  if (!start) start = target;
  const double d = std::hypot(target.x - start->x, target.y - start->y);
  if (!std::isfinite(d)) return;
  if (d >= 1) {
    const int n = static_cast<int>(std::ceil(d / 40));
    if (n >= 2) {
      const int m = std::min(n, 8);
      for (int i = 1; i < m; ++i) {
        const Point p{start->x + (target.x - start->x) * i / m, start->y + (target.y - start->y) * i / m};
        steps.push_back({i == 1 ? 0.0 : 0.002, [this, flags, p] { postMouseMoved(flags, p); }});
      }
      steps.push_back({0.002, [this, flags, target] { postMouseMoved(flags, target); }});
      return;
    }
  }
  steps.push_back({0, [this, flags, target] { postMouseMoved(flags, target); }});
}

Point InputInjectionService::relativeSeed(std::optional<Point> proposed, Rect displayBounds) {
  const std::optional<Point> current = currentCursor();
  if (proposed && !ViewportMath::isPointOnDisplay(*proposed, displayBounds)) {
    TavrelLogSink::emit("TavrelMac:cursor relative seed discarded — was off the capture display");
  }
  if (!proposed && current && !ViewportMath::isPointOnDisplay(*current, displayBounds)) {
    TavrelLogSink::emit("TavrelMac:cursor relative seed recentered — macOS cursor was off the capture display");
  }
  return ViewportMath::relativeCursorSeed(proposed, current, displayBounds);
}

std::pair<Point, DisplayID> InputInjectionService::resolveRelativeCursor(std::optional<Point> location,
                                                                         DisplayID display,
                                                                         std::span<const DisplayID> crossable) {
  if (location) {
    if (auto b = cachedDisplayBounds(display); b && ViewportMath::isPointOnDisplay(*location, *b)) {
      return {*location, display};
    }
    for (DisplayID other : crossable) {
      if (auto b = cachedDisplayBounds(other); b && ViewportMath::isPointOnDisplay(*location, *b)) {
        return {*location, other};
      }
    }
  }
  return {relativeSeed(location, cachedDisplayBounds(display).value_or(Rect{})), display};
}

// --- media keys and clean-up ---

void InputInjectionService::injectMediaKey(const HostClientID& client, std::uint16_t key, bool isDown,
                                           std::uint64_t modifiers) {
  requireOn(injectQueue_);
  {
    std::lock_guard lock(gestureLock_);
    auto& bag = bagLocked(client);
    if (isDown) {
      bag.mediaKeysDown.insert(key);
    } else {
      bag.mediaKeysDown.erase(key);
    }
  }
  pipe_.push({InjectionPipe::Kind::kept, 0, [this, key, isDown, modifiers] {
                InjectionSteps steps;
                steps.push_back({0, [this, key, isDown, modifiers] {
                                   postEvent(MediaKeyEvent{key, isDown, modifiers});
                                 }});
                return steps;
              }});
}

void InputInjectionService::releaseButtons(const GestureBag& bag, std::uint64_t flags, Point at) {
  if ((bag.relativeButtons & 1) != 0 || bag.absoluteLeftDown) {
    postRelease(MouseButton::left, flags, at, bag.relativeLeftClickCount, std::nullopt);
  }
  if ((bag.relativeButtons & 2) != 0) postRelease(MouseButton::right, flags, at, bag.relativeRightClickCount, std::nullopt);
  for (auto button : {MouseButton::middle, MouseButton::back, MouseButton::forward}) {
    if ((bag.relativeButtons & (1u << static_cast<unsigned>(button))) != 0) postRelease(button, flags, at, 1, std::nullopt);
  }
}

void InputInjectionService::releaseOpenPress(const HostClientID& client) {
  requireOn(injectQueue_);
  pipe_.push({InjectionPipe::Kind::kept, 0, [this, client] {
                currentClient_ = client;
                auto copy = bag(client);
                if (copy && ((copy->relativeButtons & 0x1F) != 0 || copy->absoluteLeftDown)) {
                  const Point at = copy->relativeCursorLocation.value_or(currentCursor().value_or(Point{}));
                  TavrelLogSink::emit("TavrelMac:input release client=%@ buttons=0x%02x absoluteLeft=%@",
                                      client.shortID(), static_cast<int>(copy->relativeButtons),
                                      copy->absoluteLeftDown ? "down" : "up");
                  releaseButtons(*copy, pointerFlags(*copy), at);
                  std::lock_guard lock(gestureLock_);
                  if (auto it = gestureBags_.find(client); it != gestureBags_.end()) {
                    it->second.relativeButtons = 0;
                    it->second.absoluteLeftDown = false;
                  }
                }
                currentClient_.reset();
                return InjectionSteps{};
              }});
}

void InputInjectionService::flush(const HostClientID& client) {
  requireOn(injectQueue_);
  cancelKeyRepeat(client, std::nullopt);
  flushKeysLane(client);
  stopScrollPlayout(client);
  pipe_.push({InjectionPipe::Kind::kept, 0, [this, client] {
                currentClient_ = client;
                auto copy = bag(client);
                if (copy) {
                  const Point at = copy->relativeCursorLocation.value_or(currentCursor().value_or(Point{}));
                  int buttons = std::popcount(static_cast<unsigned>(copy->relativeButtons & 0x1F));
                  if (copy->absoluteLeftDown && (copy->relativeButtons & 1) == 0) ++buttons;
                  if (buttons != 0 || !copy->hidKeysDown.empty() || !copy->mediaKeysDown.empty()) {
                    TavrelLogSink::emit("TavrelMac:input flush client=%@ buttons=%d keys=%d media=%d",
                                        client.shortID(), buttons, static_cast<int>(copy->hidKeysDown.size()),
                                        static_cast<int>(copy->mediaKeysDown.size()));
                  }
                  releaseButtons(*copy, pointerFlags(*copy), at);
                  for (auto key : copy->mediaKeysDown) postEvent(MediaKeyEvent{key, false, 0});
                  for (auto key : copy->hidKeysDown) {
                    GestureBag after;
                    {
                      std::lock_guard lock(gestureLock_);
                      auto& live = bagLocked(client);
                      live.hidKeysDown.erase(key);
                      live.modifierFlags = 0;
                      after = live;
                    }
                    reportStuckModifiers(client, after, false, key);
                    cancelKeyRepeat(client, key);
                    KeyEvent up;
                    up.keyCode = key;
                    up.down = false;
                    up.flags = specialFlags(key);
                    postEvent(up);
                  }
                  std::lock_guard lock(gestureLock_);
                  if (auto it = gestureBags_.find(client); it != gestureBags_.end()) {
                    it->second.relativeButtons = 0;
                    it->second.absoluteLeftDown = false;
                    it->second.hidKeysDown.clear();
                    it->second.mediaKeysDown.clear();
                    it->second.modifierFlags = 0;
                  }
                }
                currentClient_.reset();
                return InjectionSteps{};
              }});
}

void InputInjectionService::forget(const HostClientID& client) {
  requireOn(injectQueue_);
  cancelKeyRepeat(client, std::nullopt);
  stuckModifierReports_.erase(client);
  admittedRelativeButtons_.erase(client);
  stopScrollPlayout(client);
  // Behind whatever of the client's work is still in line, so a flush's releases come first.
  pipe_.push({InjectionPipe::Kind::kept, 0, [this, client] {
                std::lock_guard lock(gestureLock_);
                gestureBags_.erase(client);
                return InjectionSteps{};
              }});
}

// --- drain and hooks ---

bool InputInjectionService::drainLanes(double timeout) {
  TAVREL_CHECK(!injectQueue_.isCurrent(), "drainLanes would wait on its own queue");
  return awaitPosted(injectQueue_, timeout);
}

void InputInjectionService::setOnPasteboardWritten(std::function<void()> hook) {
  std::lock_guard lock(pasteHookLock_);
  TAVREL_CHECK(!onPasteboardWritten_, "the pasteboard hook is set once");
  onPasteboardWritten_ = std::move(hook);
}

}  // namespace tavrel
