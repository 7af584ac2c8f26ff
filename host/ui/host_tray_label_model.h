#pragma once

#include <functional>
#include <string>

#include "base/executor.h"
#include "core/models/connection_state.h"

namespace tavrel {

// What the tray item shows: one icon chosen from the connection state, a sentence for
// assistive technologies, and the blink between badge and plain symbol every 0.6 s while the
// host is looking for, connecting to or waking a device. Main actor only.
class HostTrayLabelModel {
 public:
  enum class Icon { plain, badge, warning };
  static constexpr double kBlinkSeconds = 0.6;

  // `onChange` runs after blinkOn changes.
  HostTrayLabelModel(Executor& mainActor, std::function<void()> onChange);
  ~HostTrayLabelModel();
  HostTrayLabelModel(const HostTrayLabelModel&) = delete;
  HostTrayLabelModel& operator=(const HostTrayLabelModel&) = delete;

  // Without a badge image every badge shows the plain symbol.
  static Icon icon(const ConnectionState& state, bool blinkOn, bool hasBadge = true);
  static std::string accessibilityText(bool isRunning, const std::string& headline);
  static bool isInProgress(const ConnectionState& state);

  // The connection state changed (or the label first shows): restarts the blink task when the
  // in-progress key changed.
  void update(const ConnectionState& state);
  bool blinkOn() const { return blinkOn_; }
  Icon currentIcon(bool hasBadge = true) const { return icon(state_, blinkOn_, hasBadge); }

 private:
  void startBlinkTask();
  void tick(unsigned generation);

  Executor& mainActor_;
  std::function<void()> onChange_;
  ConnectionState state_ = ConnectionState::disconnected();
  bool blinkOn_ = true;
  bool started_ = false;
  bool key_ = false;
  // Bumped each time a blink task starts: an older task's next tick finds itself cancelled.
  unsigned generation_ = 0;
  TimerHandle pending_;
};

}  // namespace tavrel
