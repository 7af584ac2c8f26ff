// Scroll and magnify: trackpad-style continuous pixel scrolls with phases (paced by the
// client's clock through its ScrollPlayout when it sends one), plain wheel scrolls, and pinch
// as Command with wheel steps.
#include <cmath>
#include <limits>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/input/input_injection_service.h"

namespace tavrel {
namespace {

std::int32_t wholePixels(double v) {
  if (!std::isfinite(v)) return 0;
  const double t = std::trunc(v);
  if (t > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (t < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(t);
}

double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }

}  // namespace

void InputInjectionService::injectScroll(const HostClientID& client, DisplayID display,
                                         std::vector<DisplayID> crossable, ScrollGesturePhase phase,
                                         ScrollMomentumPhase momentum, bool precise, double arrivedAt, double deltaX,
                                         double deltaY, std::uint32_t clientMillis) {
  requireOn(injectQueue_);
  pipe_.push({InjectionPipe::Kind::kept, 0,
              [this, client, display, crossable = std::move(crossable), phase, momentum, precise, arrivedAt, deltaX,
               deltaY, clientMillis] {
                std::pair<Point, DisplayID> resolved;
                {
                  std::lock_guard lock(gestureLock_);
                  auto it = gestureBags_.find(client);
                  const std::optional<Point> location =
                      it == gestureBags_.end() ? std::nullopt : it->second.relativeCursorLocation;
                  resolved = resolveRelativeCursor(location, display, crossable);
                }
                const Rect b = cachedDisplayBounds(resolved.second).value_or(Rect{});
                return hardwareScrollSteps(client, resolved.second, phase, momentum, precise, clientMillis, arrivedAt,
                                           deltaX, deltaY, resolved.first.x - b.origin.x,
                                           resolved.first.y - b.origin.y);
              }});
}

void InputInjectionService::injectScrollAt(const HostClientID& client, DisplayID display, ScrollGesturePhase phase,
                                           ScrollMomentumPhase momentum, bool precise, std::uint32_t clientMillis,
                                           double arrivedAt, double deltaX, double deltaY, double x, double y) {
  requireOn(injectQueue_);
  pipe_.push({InjectionPipe::Kind::kept, 0, [=, this] {
                return hardwareScrollSteps(client, display, phase, momentum, precise, clientMillis, arrivedAt, deltaX,
                                           deltaY, x, y);
              }});
}

void InputInjectionService::postScrollNow(std::int32_t wheel1, std::int32_t wheel2, Point at, std::uint64_t flags,
                                          bool continuous, std::int64_t scrollPhase, std::int64_t momentumPhase) {
  recordInjectedLocation(at);
  postEvent(ScrollEvent{wheel1, wheel2, {at.x, at.y}, flags, continuous, scrollPhase, momentumPhase});
}

InjectionSteps InputInjectionService::hardwareScrollSteps(const HostClientID& client, DisplayID display,
                                                          ScrollGesturePhase phase, ScrollMomentumPhase momentum,
                                                          bool precise, std::uint32_t clientMillis, double arrivedAt,
                                                          double deltaX, double deltaY, double x, double y) {
  deltaX = finiteOrZero(deltaX);
  deltaY = finiteOrZero(deltaY);
  const Point point = globalPoint({x, y}, display, {});
  const std::uint64_t flags = pointerFlags(client);
  const double wait = now() - arrivedAt;
  const bool edge = phase != ScrollGesturePhase::changed;
  InjectionSteps steps;
  if (edge) {
    {
      std::lock_guard lock(gestureLock_);
      bagLocked(client);
    }
    appendGlide(steps, client, flags, point);
  }

  std::int32_t px = 0, py = 0;
  GestureBag snapshot;
  {
    std::lock_guard lock(gestureLock_);
    auto& bag = bagLocked(client);
    if (edge) bag.relativeCursorLocation = point;
    if (phase == ScrollGesturePhase::began) {
      bag.scrollFirstAt = bag.scrollLastAt = arrivedAt;
      bag.scrollGapMaxMs = 0;
      bag.scrollGapStalls = 0;
      bag.scrollEvents = 0;
      bag.scrollPostedX = bag.scrollPostedY = 0;
      bag.scrollRxX = bag.scrollRxY = 0;
      bag.scrollWaitMaxMs = std::max(wait * 1000, 0.0);
    } else {
      if (bag.scrollLastAt > 0) {
        const double gap = (arrivedAt - bag.scrollLastAt) * 1000;
        bag.scrollGapMaxMs = std::max(bag.scrollGapMaxMs, gap);
        if (gap > 50) ++bag.scrollGapStalls;
      }
      bag.scrollLastAt = arrivedAt;
      bag.scrollWaitMaxMs = std::max(bag.scrollWaitMaxMs, wait * 1000);
    }
    bag.scrollRxX += deltaX;
    bag.scrollRxY += deltaY;
    ++bag.scrollEvents;
    px = wholePixels(deltaX + bag.scrollResidueX);
    py = wholePixels(deltaY + bag.scrollResidueY);
    if (phase == ScrollGesturePhase::began || phase == ScrollGesturePhase::changed) {
      bag.scrollResidueX = deltaX + bag.scrollResidueX - px;
      bag.scrollResidueY = deltaY + bag.scrollResidueY - py;
    } else {
      bag.scrollResidueX = bag.scrollResidueY = 0;
    }
    bag.scrollPostedX += px;
    bag.scrollPostedY += py;
    snapshot = bag;
  }

  const bool any = px != 0 || py != 0;
  auto now_ = [this, client, point, flags](std::int32_t w1, std::int32_t w2, bool continuous, std::int64_t sp,
                                           std::int64_t mp) {
    return [this, client, point, flags, w1, w2, continuous, sp, mp] {
      currentClient_ = client;
      postScrollNow(w1, w2, point, flags, continuous, sp, mp);
      currentClient_.reset();
    };
  };
  auto paced = [this, client, point, clientMillis, arrivedAt](std::int32_t w1, std::int32_t w2, std::int64_t sp,
                                                               std::int64_t mp, bool ends) {
    return [this, client, point, clientMillis, arrivedAt, w1, w2, sp, mp, ends] {
      scrollPlayout(client)->enqueue(w1, w2, sp, mp, clientMillis, ends, point, arrivedAt);
    };
  };

  if (phase == ScrollGesturePhase::began || phase == ScrollGesturePhase::changed) {
    const std::int64_t scrollPhase = phase == ScrollGesturePhase::began ? 1 : 2;
    if (momentum != ScrollMomentumPhase::none) {
      const auto mp = static_cast<std::int64_t>(momentum);
      if (any || momentum == ScrollMomentumPhase::ended) {
        if (clientMillis != 0) {
          steps.push_back({0, paced(py, px, 0, mp, momentum == ScrollMomentumPhase::ended)});
        } else {
          steps.push_back({0, now_(py, px, true, 0, mp)});
        }
      }
    } else if (precise) {
      if (any || phase == ScrollGesturePhase::began) {
        if (clientMillis != 0) {
          steps.push_back({0, paced(py, px, scrollPhase, 0, false)});
        } else {
          steps.push_back({0, now_(py, px, true, scrollPhase, 0)});
        }
      }
    } else if (any) {
      steps.push_back({0, now_(py, px, false, 0, 0)});
    }
    return steps;
  }

  const double ms = snapshot.scrollFirstAt > 0 ? (arrivedAt - snapshot.scrollFirstAt) * 1000 : 0;
  TavrelLogSink::emit("TavrelMac:hwScroll END %@ rx=(%.0f,%.0f) posted=(%lld,%lld) n=%d ms=%.0f gap=%.0f stalls=%d "
                      "wait=%.1f at=(%.0f,%.0f)",
                      precise ? "precise" : "wheel", snapshot.scrollRxX, snapshot.scrollRxY, snapshot.scrollPostedX,
                      snapshot.scrollPostedY, snapshot.scrollEvents, ms, snapshot.scrollGapMaxMs,
                      snapshot.scrollGapStalls, snapshot.scrollWaitMaxMs, point.x, point.y);
  const std::int64_t end = phase == ScrollGesturePhase::cancelled ? 8 : 4;
  if (precise && clientMillis != 0) {
    if (any) steps.push_back({0, paced(py, px, 2, 0, false)});
    steps.push_back({0, paced(0, 0, end, 0, true)});
  } else if (precise) {
    if (any) steps.push_back({0, now_(py, px, true, 2, 0)});
    steps.push_back({0, now_(0, 0, true, end, 0)});
  } else {
    if (any) steps.push_back({0, now_(py, px, false, 0, 0)});
    steps.push_back({0, now_(0, 0, true, end, 0)});
  }
  return steps;
}

void InputInjectionService::postPlayoutScroll(std::int32_t wheel1, std::int32_t wheel2, std::int64_t scrollPhase,
                                              std::int64_t momentumPhase, const HostClientID& client, Point at) {
  const std::uint64_t flags = pointerFlags(client);
  currentClient_ = client;
  postScrollNow(wheel1, wheel2, at, flags, true, scrollPhase, scrollPhase != 0 ? 0 : momentumPhase);
  currentClient_.reset();
}

std::shared_ptr<ScrollPlayout> InputInjectionService::scrollPlayout(const HostClientID& client) {
  auto& playout = scrollPlayouts_[client];
  if (!playout) {
    playout = ScrollPlayout::make(
        injectQueue_,
        [weak = weakSelf(), client](std::int32_t w1, std::int32_t w2, std::int64_t sp, std::int64_t mp, Point at) {
          if (auto self = weak.lock()) self->postPlayoutScroll(w1, w2, sp, mp, client, at);
        },
        [](std::string line) { TavrelLogSink::emitLine(std::move(line)); });
  }
  return playout;
}

void InputInjectionService::stopScrollPlayout(const HostClientID& client) {
  auto it = scrollPlayouts_.find(client);
  if (it == scrollPlayouts_.end()) return;
  auto playout = std::move(it->second);
  scrollPlayouts_.erase(it);
  playout->stop();
}

void InputInjectionService::injectGesture(const HostClientID& client, ScrollGesturePhase phase, DisplayID display,
                                          std::vector<DisplayID> crossable, double magnitude) {
  requireOn(injectQueue_);
  pipe_.push({InjectionPipe::Kind::kept, 0, [this, client, phase, display, crossable = std::move(crossable),
                                             magnitude]() mutable {
                return magnifySteps(client, phase, display, std::move(crossable), magnitude);
              }});
}

InjectionSteps InputInjectionService::magnifySteps(const HostClientID& client, ScrollGesturePhase phase,
                                                   DisplayID display, std::vector<DisplayID> crossable,
                                                   double magnitude) {
  InjectionSteps steps;
  std::int32_t count = 0;
  std::uint64_t flags = 0;
  Point point;
  {
    std::lock_guard lock(gestureLock_);
    auto& bag = bagLocked(client);
    if (phase != ScrollGesturePhase::changed) bag.magnifyResidue = 0;
    point = resolveRelativeCursor(bag.relativeCursorLocation, display, crossable).first;
    if (phase == ScrollGesturePhase::ended || phase == ScrollGesturePhase::cancelled) return steps;
    const double m = finiteOrZero(magnitude) * 12 + bag.magnifyResidue;
    count = wholePixels(m);
    bag.magnifyResidue = m - count;
    flags = pointerFlags(bag);
  }
  if (count != 0) {
    steps.push_back({0, [this, client, count, point, flags] {
                       currentClient_ = client;
                       postScrollNow(count, 0, point, flags | 0x100000, false, 0, 0);
                       currentClient_.reset();
                     }});
  }
  return steps;
}

}  // namespace tavrel
