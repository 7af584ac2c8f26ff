#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "core/models/geometry.h"

namespace tavrel {

// Keeps a client's locally drawn cursor consistent with the positions the host reports.
//
// The client numbers every pointer message it sends and notes here where it expected the
// cursor to be before each one. When the host reports a position with the last sequence it
// applied, the moves the host has not seen yet are replayed on top of the reported position.
class LocalCursorLedger {
 public:
  // A limit below 1 keeps one entry.
  explicit LocalCursorLedger(std::int64_t limit);

  // 1, 2, ... 0xFFFFFFFF, 1, ...: 0 means "no sequence" on the wire and is never handed out.
  std::uint32_t nextSequence();
  // Records a sent message; `estimate` is the predicted position after it. Sequence 0 is ignored.
  void noteSent(std::uint32_t sequence, std::optional<Point> estimate, bool absolute);
  // The corrected estimate, or nothing when an unacknowledged message set an absolute position
  // (the caller then keeps its own estimate).
  std::optional<Point> reconcile(Point reported, std::uint32_t ack, std::optional<Point> currentEstimate);
  // Forgets the sent messages; the sequence keeps counting.
  void reset();

  std::int64_t pendingCount() const { return static_cast<std::int64_t>(entries_.size()); }
  std::int64_t limit() const { return limit_; }

  bool operator==(const LocalCursorLedger&) const = default;

 private:
  struct Sent {
    std::uint32_t sequence = 0;
    std::optional<Point> before;  // the estimate when this message was noted
    bool absolute = false;
    bool operator==(const Sent&) const = default;
  };

  std::deque<Sent> entries_;  // oldest first
  std::uint32_t sequence_ = 0;
  std::optional<Point> lastSentEstimate_;
  std::int64_t limit_ = 1;
};

}  // namespace tavrel
