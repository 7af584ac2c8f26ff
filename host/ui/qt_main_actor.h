#pragma once

#include <memory>

#include "base/executor.h"

class QObject;

namespace tavrel {

// The main actor of the desktop program: tasks run on the Qt event loop of the main thread,
// between the loop's own events (input, painting, tray clicks), so the host keeps one main
// thread. Made on the main thread after the Qt application; post() and postAfter() are safe
// from any thread. Delayed tasks use Qt's precise timers, on the monotonic clock.
class QtMainActor final : public Executor {
 public:
  QtMainActor();
  ~QtMainActor() override;

  void post(Closure task) override;
  TimerHandle postAfter(double seconds, Closure task) override;
  const Clock& clock() const override;

  // Runs the Qt event loop until the application quits; everything the loop runs meanwhile
  // (tasks, and the windows' own events) runs as the main actor. Returns the loop's code.
  int run();
  // Makes run() return. Any thread.
  void stop();

 private:
  std::unique_ptr<QObject> context_;
};

}  // namespace tavrel
