#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/executor.h"
#include "core/protocol/tavrel_message.h"
#include "tools/tavrel-client/input_script.h"

namespace tavrel {

// Plays an input script: the messages of each step are handed to `send` in order, a wait
// step pauses on the executor's clock. Everything runs on the executor given to make(); the
// runner stops when it is cancelled or dropped.
class InputScriptRunner : public std::enable_shared_from_this<InputScriptRunner> {
 public:
  struct Callbacks {
    std::function<void(const TavrelMessage&)> send;
    std::function<void()> onFinished;
  };

  static std::shared_ptr<InputScriptRunner> make(Executor& executor, InputScript script, Callbacks callbacks);
  ~InputScriptRunner();
  InputScriptRunner(const InputScriptRunner&) = delete;
  InputScriptRunner& operator=(const InputScriptRunner&) = delete;

  // Starts playing (once); any thread.
  void start();
  // Stops before the next step; any thread.
  void cancel();

  // Executor only.
  bool isFinished() const { return next_ >= script_.steps.size(); }
  std::size_t stepsDone() const { return next_; }

 private:
  InputScriptRunner(Executor& executor, InputScript script, Callbacks callbacks);
  void runSteps();

  Executor& executor_;
  const InputScript script_;
  Callbacks callbacks_;
  std::size_t next_ = 0;
  bool started_ = false;
  bool cancelled_ = false;
  TimerHandle pause_;
};

}  // namespace tavrel
