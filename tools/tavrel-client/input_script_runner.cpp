#include "tools/tavrel-client/input_script_runner.h"

#include <utility>

namespace tavrel {

std::shared_ptr<InputScriptRunner> InputScriptRunner::make(Executor& executor, InputScript script,
                                                           Callbacks callbacks) {
  return std::shared_ptr<InputScriptRunner>(new InputScriptRunner(executor, std::move(script), std::move(callbacks)));
}

InputScriptRunner::InputScriptRunner(Executor& executor, InputScript script, Callbacks callbacks)
    : executor_(executor), script_(std::move(script)), callbacks_(std::move(callbacks)) {}

InputScriptRunner::~InputScriptRunner() { pause_.cancel(); }

void InputScriptRunner::start() {
  executor_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->started_ || self->cancelled_) return;
    self->started_ = true;
    self->runSteps();
  });
}

void InputScriptRunner::cancel() {
  executor_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->cancelled_ = true;
    self->pause_.cancel();
  });
}

void InputScriptRunner::runSteps() {
  while (!cancelled_ && next_ < script_.steps.size()) {
    const InputScript::Step& step = script_.steps[next_++];
    if (step.messages.empty()) {
      pause_ = executor_.postAfter(static_cast<double>(step.waitMillis) / 1000.0, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->runSteps();
      });
      return;
    }
    for (const TavrelMessage& message : step.messages) {
      if (callbacks_.send) callbacks_.send(message);
    }
  }
  if (!cancelled_ && callbacks_.onFinished) callbacks_.onFinished();
}

}  // namespace tavrel
