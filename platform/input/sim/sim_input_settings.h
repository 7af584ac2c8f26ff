#pragma once

#include <atomic>

#include "platform/input/input_settings.h"

namespace tavrel {

// Input settings a test sets; the defaults are a fresh account's.
class SimInputSettings final : public InputSettings {
 public:
  double keyRepeatDelay() override { return delay_; }
  double keyRepeatInterval() override { return interval_; }
  double doubleClickInterval() override { return doubleClick_; }

  void setKeyRepeat(double delay, double interval) {
    delay_ = delay;
    interval_ = interval;
  }
  void setDoubleClickInterval(double seconds) { doubleClick_ = seconds; }

 private:
  std::atomic<double> delay_{0.5};
  std::atomic<double> interval_{0.033};
  std::atomic<double> doubleClick_{0.5};
};

}  // namespace tavrel
