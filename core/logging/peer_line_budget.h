#pragma once

#include <mutex>
#include <string>

#include "base/clock.h"
#include "core/logging/log_line_budget.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

// The lines of one kind that peers can cause (a dial accepted or refused, a paste, typed text,
// a request), counted over every peer together: a flood of dials from many addresses, or of
// messages from many clients, writes at most linesPerSecond lines a second of the kind, and
// once a second at most one "N more <kind> lines not logged" for the rest. A peer's own budget
// (a client's message lines) still applies within it.
//
// Any thread.
// As a LineGate it charges every line written while a GateScope holds it open.
class PeerLineBudget final : public TavrelLogSink::LineGate {
 public:
  static constexpr int linesPerSecond = 50;

  explicit PeerLineBudget(std::string kind, int perSecond = linesPerSecond, const Clock& clock = Clock::system())
      : kind_(std::move(kind)), clock_(clock), budget_(perSecond, 1.0) {}
  PeerLineBudget(const PeerLineBudget&) = delete;
  PeerLineBudget& operator=(const PeerLineBudget&) = delete;

  // True when the line may be written now. The count of the lines left out in the second
  // before is written first, once.
  bool admit();
  // The same at `now` (monotonic seconds), for a caller that keeps its own time.
  bool admit(double now);

  bool admitLine() override { return admit(); }

  const std::string& kind() const { return kind_; }

 private:
  const std::string kind_;
  const Clock& clock_;
  std::mutex lock_;
  LogLineBudget budget_;
};

}  // namespace tavrel
