// Pointer input: absolute pointer messages, clicks at the cursor, relative (trackpad-style)
// movement with held buttons, and click counting.
#include <cmath>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/viewport_math.h"
#include "host/input/input_injection_service.h"

namespace tavrel {
namespace {

std::uint64_t moveKey(const HostClientID& client, std::uint64_t kind) {
  return (std::hash<HostClientID>{}(client) * 31 + kind) | 1;
}

constexpr double kClickHold = 0.060;

}  // namespace

struct InputInjectionService::PendingMove {
  double x = 0;
  double y = 0;
  std::uint32_t sequence = 0;
  double deltaX = 0;
  double deltaY = 0;
};

std::int64_t InputInjectionService::nextClickCount(const HostClientID& client, Point point) {
  const double interval = settings_->doubleClickInterval();
  const double t = now();
  std::lock_guard lock(gestureLock_);
  auto& bag = bagLocked(client);
  std::int64_t count = 1;
  if (std::hypot(point.x - bag.lastClickLocation.x, point.y - bag.lastClickLocation.y) <= 4 &&
      t - bag.lastClickTime <= interval) {
    count = std::min<std::int64_t>(bag.clickCount + 1, 3);
  }
  bag.clickCount = count;
  bag.lastClickTime = t;
  bag.lastClickLocation = point;
  return count;
}

void InputInjectionService::injectPointer(const HostClientID& client, PointerPhase phase, DisplayID display,
                                          std::vector<DisplayID> crossable, std::uint32_t sequence,
                                          std::function<void()> completion, double arrivedAt, double x, double y) {
  requireOn(injectQueue_);
  noteQueueSide(arrivedAt);
  const bool foldable = phase == PointerPhase::move || phase == PointerPhase::drag;
  const std::uint64_t key = foldable ? moveKey(client, static_cast<std::uint64_t>(phase)) : 0;
  if (foldable && !completion && tailMove_ && tailMoveKey_ == key && pipe_.tailCoalescesWith(key)) {
    tailMove_->x = x;
    tailMove_->y = y;
    if (sequence != 0) tailMove_->sequence = sequence;
    return;
  }
  auto pending = std::make_shared<PendingMove>(PendingMove{x, y, sequence});
  const bool lone = phase == PointerPhase::down || phase == PointerPhase::up;
  const bool pushed = pipe_.push({lone ? InjectionPipe::Kind::kept : InjectionPipe::Kind::droppable,
                                  completion ? 0 : key,
                                  [this, client, phase, display, crossable = std::move(crossable), pending,
                                   completion = std::move(completion)]() mutable {
                                    return pointerSteps(client, phase, display, std::move(crossable),
                                                        pending->sequence, pending->x, pending->y,
                                                        std::move(completion));
                                  }});
  if (pushed && foldable) {
    tailMove_ = pending;
    tailMoveKey_ = key;
  }
}

InjectionSteps InputInjectionService::pointerSteps(const HostClientID& client, PointerPhase phase, DisplayID display,
                                                   std::vector<DisplayID> crossable, std::uint32_t sequence,
                                                   double x, double y, std::function<void()> completion) {
  const bool crosses = phase == PointerPhase::up || phase == PointerPhase::drag;
  const Point point = globalPoint({x, y}, display, crosses ? std::span<const DisplayID>(crossable)
                                                            : std::span<const DisplayID>());
  const std::uint64_t flags = pointerFlags(client);
  InjectionSteps steps;
  auto press = [this, flags, point](MouseButton button, MouseEventType type, std::int64_t clickState) {
    return [this, flags, point, button, type, clickState] {
      if (!poster_->source()) {
        logSourceUnavailableOnce(InputPostError::sourceUnavailable);
        return;
      }
      postMouse(type, point, flags, clickState, pressNumber(button, point), std::nullopt, std::nullopt);
    };
  };
  switch (phase) {
    case PointerPhase::down:
      appendGlide(steps, client, flags, point);
      steps.push_back({0, press(MouseButton::left, MouseEventType::leftDown, 1)});
      break;
    case PointerPhase::up:
      steps.push_back({0, [this, flags, point] { postRelease(MouseButton::left, flags, point, 1, std::nullopt); }});
      break;
    case PointerPhase::click: {
      const std::int64_t count = nextClickCount(client, point);
      appendGlide(steps, client, flags, point);
      steps.push_back({0, press(MouseButton::left, MouseEventType::leftDown, count)});
      steps.push_back({kClickHold, [this, flags, point, count] {
                         postRelease(MouseButton::left, flags, point, count, std::nullopt);
                       }});
      break;
    }
    case PointerPhase::drag:
      steps.push_back({0, [this, flags, point] {
                         postMouse(MouseEventType::leftDragged, point, flags, 1,
                                   dragEventNumber(MouseButton::left, point), std::nullopt, std::nullopt);
                       }});
      break;
    case PointerPhase::rightClick:
      appendGlide(steps, client, flags, point);
      steps.push_back({0, press(MouseButton::right, MouseEventType::rightDown, 1)});
      steps.push_back({kClickHold, [this, flags, point] {
                         postRelease(MouseButton::right, flags, point, 1, std::nullopt);
                       }});
      break;
    case PointerPhase::move:
      steps.push_back({0, [this, flags, point] {
                         postEvent(CursorWarp{{point.x, point.y}});
                         postMouseMoved(flags, point);
                       }});
      break;
  }
  steps.push_back({0, [this, client, phase, sequence, point, completion = std::move(completion)] {
                     {
                       std::lock_guard lock(gestureLock_);
                       auto& bag = bagLocked(client);
                       bag.relativeCursorLocation = point;
                       if (sequence != 0) bag.lastCursorSequence = sequence;
                       if (phase == PointerPhase::down || phase == PointerPhase::up) {
                         bag.absoluteLeftDown = phase == PointerPhase::down;
                       }
                     }
                     if (completion) completion();
                   }});
  // Injected positions are recorded on behalf of this client.
  for (auto& step : steps) {
    step.run = [this, client, run = std::move(step.run)]() mutable {
      currentClient_ = client;
      run();
      currentClient_.reset();
    };
  }
  return steps;
}

void InputInjectionService::clickAtCursor(const HostClientID& client, DisplayID display,
                                          std::vector<DisplayID> crossable, PointerPhase phase,
                                          std::uint32_t sequence, std::function<void(Point)> completion,
                                          double arrivedAt) {
  requireOn(injectQueue_);
  noteQueueSide(arrivedAt);
  pipe_.push({InjectionPipe::Kind::droppable, 0,
              [this, client, display, crossable = std::move(crossable), phase, sequence,
               completion = std::move(completion)]() mutable {
                std::pair<Point, DisplayID> resolved;
                {
                  std::lock_guard lock(gestureLock_);
                  auto it = gestureBags_.find(client);
                  const std::optional<Point> location =
                      it == gestureBags_.end() ? std::nullopt : it->second.relativeCursorLocation;
                  resolved = resolveRelativeCursor(location, display, crossable);
                }
                const auto [point, target] = resolved;
                const Rect b = cachedDisplayBounds(target).value_or(Rect{});
                std::function<void()> done;
                if (completion) done = [completion = std::move(completion), point] { completion(point); };
                return pointerSteps(client, phase, target, {}, sequence, point.x - b.origin.x, point.y - b.origin.y,
                                    std::move(done));
              }});
}

void InputInjectionService::injectRelativePointer(const HostClientID& client, std::uint8_t buttons,
                                                  std::uint8_t clickCount, std::uint32_t sequence, DisplayID display,
                                                  std::vector<DisplayID> crossable, double arrivedAt, double deltaX,
                                                  double deltaY, double pressure) {
  requireOn(injectQueue_);
  noteQueueSide(arrivedAt);
  // Messages that hold the same buttons as the one before them only move: a waiting one takes
  // the newer one's movement on top of its own.
  const std::uint64_t key = moveKey(client, 0x100 + buttons) ^ (static_cast<std::uint64_t>(clickCount) << 40);
  if (tailMove_ && tailMoveKey_ == key && pipe_.tailCoalescesWith(key)) {
    tailMove_->deltaX += deltaX;
    tailMove_->deltaY += deltaY;
    if (sequence != 0) tailMove_->sequence = sequence;
    return;
  }
  // A message that changes the held buttons presses or releases one: it is never refused.
  auto admitted = admittedRelativeButtons_.find(client);
  const bool changesButtons = admitted == admittedRelativeButtons_.end() ? buttons != 0 : admitted->second != buttons;
  admittedRelativeButtons_[client] = buttons;
  auto pending = std::make_shared<PendingMove>(PendingMove{0, 0, sequence, deltaX, deltaY});
  const bool pushed = pipe_.push({changesButtons ? InjectionPipe::Kind::kept : InjectionPipe::Kind::droppable,
                                  changesButtons ? 0 : key,
                                  [this, client, buttons, clickCount, display, crossable = std::move(crossable),
                                   pending, pressure]() mutable {
                                    return relativeSteps(client, buttons, clickCount, pending->sequence, display,
                                                         std::move(crossable), pending->deltaX, pending->deltaY,
                                                         pressure);
                                  }});
  if (pushed && !changesButtons) {
    tailMove_ = pending;
    tailMoveKey_ = key;
  }
}

InjectionSteps InputInjectionService::relativeSteps(const HostClientID& client, std::uint8_t buttons,
                                                    std::uint8_t clickCount, std::uint32_t sequence,
                                                    DisplayID display, std::vector<DisplayID> crossable,
                                                    double deltaX, double deltaY, double pressure) {
  std::vector<DisplayID> ids{display};
  for (DisplayID other : crossable) {
    if (std::find(ids.begin(), ids.end(), other) == ids.end()) ids.push_back(other);
  }
  std::vector<Rect> bounds;
  for (DisplayID id : ids) bounds.push_back(cachedDisplayBounds(id).value_or(Rect{}));

  std::uint8_t old = 0;
  std::int64_t leftCount = 1, rightCount = 1;
  std::uint64_t flags = 0;
  ViewportMath::CursorStep step;
  std::size_t startIndex = 0;
  {
    std::lock_guard lock(gestureLock_);
    auto& bag = bagLocked(client);
    old = bag.relativeButtons;
    leftCount = bag.relativeLeftClickCount;
    rightCount = bag.relativeRightClickCount;
    std::optional<Point> start;
    if (bag.relativeCursorLocation) {
      for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (ViewportMath::isPointOnDisplay(*bag.relativeCursorLocation, bounds[i])) {
          start = bag.relativeCursorLocation;
          startIndex = i;
          break;
        }
      }
    }
    if (!start) start = relativeSeed(bag.relativeCursorLocation, bounds[0]);
    step = ViewportMath::relativeCursorStep(*start, {deltaX, deltaY}, static_cast<std::int64_t>(startIndex), bounds);
    bag.relativeCursorLocation = step.point;
    if (sequence != 0) bag.lastCursorSequence = sequence;
    bag.relativeButtons = buttons;
    flags = pointerFlags(bag);
  }
  const Point point = step.point;
  if (static_cast<std::size_t>(step.display) != startIndex && step.display >= 0 &&
      static_cast<std::size_t>(step.display) < ids.size()) {
    TavrelLogSink::emit("TavrelMac:cursor crossed onto display %u at (%.0f,%.0f)",
                        ids[static_cast<std::size_t>(step.display)], point.x, point.y);
  }
  const std::optional<double> force = pressure > 0 ? std::optional<double>(pressure) : std::nullopt;
  auto held = [&](MouseButton b) {
    const unsigned bit = 1u << static_cast<unsigned>(b);
    return (old & bit) != 0 && (buttons & bit) != 0;
  };
  InjectionSteps steps;
  if (held(MouseButton::left)) {
    steps.push_back({0, [this, point, flags, leftCount, force] {
                       postMouse(MouseEventType::leftDragged, point, flags, leftCount,
                                 dragEventNumber(MouseButton::left, point), std::nullopt, force);
                     }});
  } else if (held(MouseButton::right)) {
    steps.push_back({0, [this, point, flags, rightCount, force] {
                       postMouse(MouseEventType::rightDragged, point, flags, rightCount,
                                 dragEventNumber(MouseButton::right, point), std::nullopt, force);
                     }});
  } else if (held(MouseButton::middle)) {
    steps.push_back({0, [this, point, flags] {
                       postMouse(MouseEventType::otherDragged, point, flags, 1,
                                 dragEventNumber(MouseButton::middle, point), 2, std::nullopt);
                     }});
  } else {
    steps.push_back({0, [this, point, flags] { postMouseMoved(flags, point); }});
  }

  for (auto button : {MouseButton::left, MouseButton::right, MouseButton::middle, MouseButton::back,
                      MouseButton::forward}) {
    const unsigned bit = 1u << static_cast<unsigned>(button);
    if (((old ^ buttons) & bit) == 0) continue;
    const bool pressing = (buttons & bit) != 0;
    const bool leftOrRight = button == MouseButton::left || button == MouseButton::right;
    const std::optional<double> buttonForce = leftOrRight ? force : std::nullopt;
    if (pressing) {
      appendGlide(steps, client, flags, point);
      steps.push_back({0, [this, client, button, point, flags, clickCount, buttonForce] {
                         std::int64_t count = 1;
                         MouseEventType type = MouseEventType::otherDown;
                         std::optional<std::int64_t> number;
                         if (button == MouseButton::left) {
                           count = clickCount != 0 ? clickCount : nextClickCount(client, point);
                           std::lock_guard lock(gestureLock_);
                           bagLocked(client).relativeLeftClickCount = count;
                           type = MouseEventType::leftDown;
                         } else if (button == MouseButton::right) {
                           count = clickCount >= 2 ? clickCount : 1;
                           std::lock_guard lock(gestureLock_);
                           bagLocked(client).relativeRightClickCount = count;
                           type = MouseEventType::rightDown;
                         } else {
                           number = static_cast<std::int64_t>(button);
                         }
                         if (!poster_->source()) {
                           logSourceUnavailableOnce(InputPostError::sourceUnavailable);
                           return;
                         }
                         postMouse(type, point, flags, count, pressNumber(button, point), number, buttonForce);
                       }});
    } else {
      const std::int64_t state = button == MouseButton::left    ? leftCount
                                 : button == MouseButton::right ? rightCount
                                                                : 1;
      steps.push_back({0, [this, button, point, flags, state, buttonForce] {
                         postRelease(button, flags, point, state, buttonForce);
                       }});
    }
  }
  for (auto& s : steps) {
    s.run = [this, client, run = std::move(s.run)]() mutable {
      currentClient_ = client;
      run();
      currentClient_.reset();
    };
  }
  return steps;
}

}  // namespace tavrel
