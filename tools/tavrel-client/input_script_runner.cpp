#include "tools/tavrel-client/input_script_runner.h"

#include <cstdio>
#include <utility>

#include "core/protocol/typing_pace.h"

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

void InputScriptRunner::received(const TavrelMessage& message) {
  lastReceived_[message.type()] = ++receivedCount_;
  if (const auto* menu = message.getIf<msg::HostContextMenu>()) latestContextMenu_ = menu->menu.token;
  if (!awaiting_ || cancelled_ || next_ >= script_.steps.size()) return;
  if (script_.steps[next_].awaited != message.type()) return;
  awaitMet();
}

void InputScriptRunner::pictureShown(int width, int height) {
  const InputScript::Step::PictureSize size{width, height};
  lastPicture_[size] = ++receivedCount_;
  if (!awaiting_ || cancelled_ || next_ >= script_.steps.size()) return;
  if (script_.steps[next_].awaitedPicture != size) return;
  awaitMet();
}

std::uint64_t InputScriptRunner::lastCame(const InputScript::Step& step) const {
  if (step.awaited) {
    const auto found = lastReceived_.find(*step.awaited);
    return found == lastReceived_.end() ? 0 : found->second;
  }
  if (step.awaitedPicture) {
    const auto found = lastPicture_.find(*step.awaitedPicture);
    return found == lastPicture_.end() ? 0 : found->second;
  }
  return 0;
}

void InputScriptRunner::awaitMet() {
  awaiting_ = false;
  pause_.cancel();
  ++next_;
  // Out of the caller's hands: the lines after go from the executor, as every other step does.
  executor_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runSteps();
  });
}

void InputScriptRunner::pauseFor(double seconds) {
  pause_ = executor_.postAfter(seconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runSteps();
  });
}

void InputScriptRunner::stop(int line, const std::string& reason) {
  cancelled_ = true;
  pause_.cancel();
  if (callbacks_.onStopped) callbacks_.onStopped(line, reason);
}

void InputScriptRunner::runSteps() {
  while (!cancelled_ && !awaiting_ && next_ < script_.steps.size()) {
    const InputScript::Step& step = script_.steps[next_];
    if (step.awaited || step.awaitedPicture) {
      if (lastCame(step) > sentAt_) {
        ++next_;
        continue;
      }
      awaiting_ = true;
      const std::int64_t millis = step.waitMillis;
      const int line = step.line;
      const std::string what = step.awaited ? std::string(messageTypeName(*step.awaited))
                                            : "picture of " + std::to_string(step.awaitedPicture->width) + "x" +
                                                  std::to_string(step.awaitedPicture->height);
      pause_ = executor_.postAfter(static_cast<double>(millis) / 1000.0, [weak = weak_from_this(), line, what, millis] {
        auto self = weak.lock();
        if (!self || !self->awaiting_) return;
        self->awaiting_ = false;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(millis) / 1000.0);
        self->stop(line, "no " + what + " came within " + seconds + " s");
      });
      return;
    }
    if (step.messages.empty()) {
      ++next_;
      pauseFor(static_cast<double>(step.waitMillis) / 1000.0);
      return;
    }
    const double now = executor_.clock().monotonicNow();
    if (now < typedBy_) {
      pauseFor(typedBy_ - now);
      return;
    }
    ++next_;
    if (!sendStep(step)) return;
  }
  if (!cancelled_ && !awaiting_ && next_ >= script_.steps.size() && callbacks_.onFinished) callbacks_.onFinished();
}

bool InputScriptRunner::sendStep(const InputScript::Step& step) {
  if (step.latestContextMenu && !latestContextMenu_) {
    stop(step.line, "the host has shown no context menu");
    return false;
  }
  for (const TavrelMessage& message : step.messages) {
    TavrelMessage sent = message;
    if (step.latestContextMenu) {
      if (const auto* press = message.getIf<msg::PressContextMenuItem>()) {
        sent = msg::PressContextMenuItem{*latestContextMenu_, press->path, press->titles};
      } else if (message.is<msg::DismissContextMenu>()) {
        sent = msg::DismissContextMenu{*latestContextMenu_};
      }
    }
    if (const auto* typed = message.getIf<msg::TypeText>()) {
      typedBy_ = executor_.clock().monotonicNow() + TypingPace::longestSeconds(typed->text) + typingAllowanceSeconds;
    }
    if (callbacks_.send) callbacks_.send(sent);
  }
  sentAt_ = receivedCount_;
  return true;
}

}  // namespace tavrel
