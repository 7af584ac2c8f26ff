#include "host/ui/host_tray_label_model.h"

#include "base/check.h"

namespace tavrel {

HostTrayLabelModel::HostTrayLabelModel(Executor& mainActor, std::function<void()> onChange)
    : mainActor_(mainActor), onChange_(std::move(onChange)) {}

HostTrayLabelModel::~HostTrayLabelModel() { pending_.cancel(); }

bool HostTrayLabelModel::isInProgress(const ConnectionState& state) {
  const auto which = state.which();
  return which == ConnectionState::Case::browsing || which == ConnectionState::Case::connecting ||
         which == ConnectionState::Case::waking;
}

HostTrayLabelModel::Icon HostTrayLabelModel::icon(const ConnectionState& state, bool blinkOn, bool hasBadge) {
  const Icon badge = hasBadge ? Icon::badge : Icon::plain;
  if (state.which() == ConnectionState::Case::failed) return Icon::warning;
  if (state.which() == ConnectionState::Case::connected) return badge;
  if (isInProgress(state)) return blinkOn ? badge : Icon::plain;
  return Icon::plain;
}

std::string HostTrayLabelModel::accessibilityText(bool isRunning, const std::string& headline) {
  return isRunning ? "Tavrel \u2014 " + headline : "Tavrel \u2014 not sharing";
}

void HostTrayLabelModel::update(const ConnectionState& state) {
  requireOn(mainActor_);
  state_ = state;
  const bool key = isInProgress(state);
  if (started_ && key == key_) return;
  started_ = true;
  key_ = key;
  startBlinkTask();
}

void HostTrayLabelModel::startBlinkTask() {
  pending_.cancel();
  const unsigned generation = ++generation_;
  if (!isInProgress(state_)) {
    if (!blinkOn_) {
      blinkOn_ = true;
      if (onChange_) onChange_();
    }
    return;
  }
  pending_ = mainActor_.postAfter(kBlinkSeconds, [this, generation] { tick(generation); });
}

void HostTrayLabelModel::tick(unsigned generation) {
  if (generation != generation_) return;
  blinkOn_ = !blinkOn_;
  pending_ = mainActor_.postAfter(kBlinkSeconds, [this, generation] { tick(generation); });
  if (onChange_) onChange_();
}

}  // namespace tavrel
