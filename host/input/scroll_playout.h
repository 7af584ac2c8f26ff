#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "core/models/geometry.h"

namespace tavrel {

// A per-client jitter buffer for scroll steps stamped with the client's millisecond clock.
// Each step's client time is mapped onto this machine's clock through the smallest one-way
// offset of the last 2 s, plus an adaptive delay (24 ms to 120 ms: grows by the lateness and
// 8 ms when a step comes late, relaxes by 8 ms after a calm gesture), and is posted by a
// one-shot timer at its due time, never out of order and never early.
//
// Every method runs on `queue`, where the timer fires too. Times are seconds on the queue
// clock's monotonic time.
class ScrollPlayout : public std::enable_shared_from_this<ScrollPlayout> {
 public:
  using Post = std::function<void(std::int32_t wheel1, std::int32_t wheel2, std::int64_t scrollPhase,
                                  std::int64_t momentumPhase, Point location)>;
  using Log = std::function<void(std::string line)>;

  static constexpr double initialDelay = 0.024;
  static constexpr double maximumDelay = 0.12;

  struct Pending {
    double dueAt = 0;
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    std::int64_t scrollPhase = 0;
    std::int64_t momentumPhase = 0;
    Point location;
    bool endsGesture = false;
    bool operator==(const Pending&) const = default;
  };

  static std::shared_ptr<ScrollPlayout> make(Executor& queue, Post post, Log log);
  ~ScrollPlayout();

  void enqueue(std::int32_t wheel1, std::int32_t wheel2, std::int64_t scrollPhase, std::int64_t momentumPhase,
               std::uint32_t clientMillis, bool endsGesture, Point location, double arrivedAt);
  // Posts every pending step at once and closes the gesture, without a report.
  void stop();

  double delay() const { return delay_; }
  const std::vector<Pending>& pending() const { return pending_; }
  bool isGestureOpen() const { return gestureOpen_; }

 private:
  ScrollPlayout(Executor& queue, Post post, Log log);
  void pump(double now);
  void fire();
  void reportGestureEnd(double now);
  double now() const { return queue_.clock().monotonicNow(); }

  struct ClientClock {
    std::uint32_t raw = 0;
    double seconds = 0;
  };
  struct OffsetSample {
    double at = 0;
    double offset = 0;
  };

  Executor& queue_;
  Post post_;
  Log log_;
  std::vector<Pending> pending_;
  TimerHandle timer_;
  bool timerArmed_ = false;
  std::optional<ClientClock> clientClock_;
  std::vector<OffsetSample> offsetSamples_;
  double clockOffset_ = 0;
  double delay_ = initialDelay;
  double lastArrivalAt_ = 0;
  double lastDueAt_ = 0;
  double lastStallAt_ = 0;
  bool gestureOpen_ = false;
  int bridgedHoles_ = 0;
  int stalledHoles_ = 0;
  double stalledMs_ = 0;
  double maxLatenessMs_ = 0;
  std::int64_t postedX_ = 0;
  std::int64_t postedY_ = 0;
  int postedEvents_ = 0;
  double gestureStartedAt_ = 0;
};

}  // namespace tavrel
