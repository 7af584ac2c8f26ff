#include "host/displays/gamma_curtain_overlay.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<GammaCurtainOverlay> GammaCurtainOverlay::make(Executor& mainActor,
                                                               std::shared_ptr<OutputDimmer> dimmer) {
  auto curtain = std::shared_ptr<GammaCurtainOverlay>(new GammaCurtainOverlay(mainActor, std::move(dimmer)));
  // The dimmer tells only while held, and only the curtain and the fade hold it: a change seen
  // during a fade alone finds the curtain hidden and is not logged.
  const std::weak_ptr<GammaCurtainOverlay> weak = curtain;
  auto previous = std::move(curtain->dimmer_->onOutputsChanged);
  curtain->dimmer_->onOutputsChanged = [weak, previous = std::move(previous)] {
    if (previous) previous();
    if (const auto self = weak.lock()) self->screensChanged();
  };
  return curtain;
}

GammaCurtainOverlay::GammaCurtainOverlay(Executor& mainActor, std::shared_ptr<OutputDimmer> dimmer)
    : mainActor_(mainActor), dimmer_(std::move(dimmer)) {}

void GammaCurtainOverlay::show(std::uint32_t captureDisplay, bool liftsOnLocalUse, const Caption& caption) {
  requireOn(mainActor_);
  const bool wasShowing = showing_;
  const auto previousCapture = captureDisplayID_;
  captureDisplayID_ = captureDisplay;
  liftsOnLocalUse_ = liftsOnLocalUse;
  caption_ = caption;
  const auto before = covered_;
  if (!dimmer_->hold(DimHolder::curtain, 0.0)) {
    TavrelLogSink::emit("TavrelMac curtain: no screen to cover (capture display %u)", captureDisplay);
    return;
  }
  showing_ = true;
  covered_ = dimmer_->darkenedDisplays();
  if (!wasShowing) {
    TavrelLogSink::emit("TavrelMac curtain: shown on %d display(s) %@ capture=%u",
                        static_cast<std::int64_t>(covered_.size()), coveredDescription(), captureDisplay);
  } else if (!previousCapture || *previousCapture != captureDisplay || before != covered_) {
    TavrelLogSink::emit("TavrelMac curtain: capture=%u \u2192 %u, covering %@", previousCapture.value_or(0),
                        captureDisplay, coveredDescription());
  }
}

void GammaCurtainOverlay::hide() {
  requireOn(mainActor_);
  const bool wasShowing = showing_;
  dimmer_->release(DimHolder::curtain);
  showing_ = false;
  captureDisplayID_.reset();
  if (wasShowing) TavrelLogSink::emit("TavrelMac curtain: hidden %@", coveredDescription());
}

void GammaCurtainOverlay::screensChanged() {
  requireOn(mainActor_);
  if (!showing_) return;
  auto now = dimmer_->darkenedDisplays();
  if (now == covered_) return;
  covered_ = std::move(now);
  TavrelLogSink::emit("TavrelMac curtain: screens changed \u2014 covering %@", coveredDescription());
}

std::string GammaCurtainOverlay::coveredDescription() const {
  std::string text = "[";
  for (std::size_t i = 0; i < covered_.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(covered_[i]);
  }
  return text + "]";
}

}  // namespace tavrel
