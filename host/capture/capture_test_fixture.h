#pragma once

// Capture services on virtual time: one ManualScheduler plays the main actor and every queue,
// the simulated registry has two displays and the simulated backend answers on the scheduler.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/manual_scheduler.h"
#include "base/task.h"
#include "host/capture/screen_capture_service.h"
#include "platform/capture/sim/sim_screen_capture.h"
#include "platform/display/sim/sim_display_registry.h"
#include "tests/support/log_capture.h"

namespace tavrel::testing {

// The result of a task started on the scheduler, once it has ended.
template <class T>
struct Outcome {
  std::shared_ptr<std::optional<T>> slot = std::make_shared<std::optional<T>>();
  bool done() const { return slot->has_value(); }
  const T& get() const { return slot->value(); }
};

template <class T>
Outcome<T> launch(Executor& executor, Task<T> task) {
  Outcome<T> outcome;
  std::move(task).start(executor, [slot = outcome.slot](T value) { *slot = std::move(value); });
  return outcome;
}

inline bool failedWith(const ScreenCaptureService::Result& result, ScreenCaptureError error) {
  return !result && isCaptureError(result.error(), error);
}

class CaptureFixture : public ::testing::Test {
 protected:
  static constexpr DisplayID kMain = 1;
  static constexpr DisplayID kSide = 2;

  CaptureFixture()
      : displays_(std::vector<DisplayRecord>{mainRecord(), SimDisplayRegistry::makeRecord(kSide, "Side", {1440, 0, 1920, 1080})}),
        capture_(displays_, main_),
        environment_{main_, main_, capture_, displays_} {}

  // Whatever still waits (a start on an answer that never comes, a stop wait, a deadline)
  // ends before the scheduler goes, and with it the services the waits hold.
  ~CaptureFixture() override {
    capture_.dropUnanswered();
    main_.advance(60);
  }

  // Runs `step` as a task of the main actor (where the capture services live), then
  // whatever it made due.
  void onMain(std::function<void()> step) {
    main_.post(std::move(step));
    main_.runUntilIdle();
  }

  static DisplayRecord mainRecord() {
    auto record = SimDisplayRegistry::makeRecord(kMain, "Built-in Display", {0, 0, 1440, 900}, 2);
    record.isMain = true;
    return record;
  }

  ManualScheduler main_;
  SimDisplayRegistry displays_;
  SimScreenCapture capture_;
  CaptureEnvironment environment_;
  LogCapture log_;
};

}  // namespace tavrel::testing
