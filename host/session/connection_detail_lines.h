#pragma once

#include "base/clock.h"
#include "core/logging/log_line_budget.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

// What connections coming and going may cost the log beyond their own few lines (admission,
// the handshake, "pipeline attached" and "pipeline removed"): the lines their pipelines write
// as they are made and taken down. A phone that redials over and over would otherwise write a
// screenful per connection; past the budget those lines are counted and reported once a minute.
//
// Main actor only, like the session that opens it around a client's making and removal.
class ConnectionDetailLines final : public TavrelLogSink::LineGate {
 public:
  static constexpr int linesPerWindow = 24;
  static constexpr double windowSeconds = 60.0;

  explicit ConnectionDetailLines(const Clock& clock) : clock_(clock) {}
  ~ConnectionDetailLines() override;
  ConnectionDetailLines(const ConnectionDetailLines&) = delete;
  ConnectionDetailLines& operator=(const ConnectionDetailLines&) = delete;

  bool admitLine() override;

 private:
  const Clock& clock_;
  LogLineBudget budget_{linesPerWindow, windowSeconds};
};

}  // namespace tavrel
