#include "host/displays/gamma_display_fade.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<GammaDisplayFade> GammaDisplayFade::make(Executor& mainActor, std::shared_ptr<OutputDimmer> dimmer) {
  return std::shared_ptr<GammaDisplayFade>(new GammaDisplayFade(mainActor, std::move(dimmer)));
}

void GammaDisplayFade::fadeOut(const std::string& reason) {
  requireOn(mainActor_);
  if (reserved_) {
    TavrelLogSink::emit("TavrelMac:fade extend (%@)", reason);
    return;
  }
  reserved_ = true;
  reason_ = reason;
  reservedAt_ = mainActor_.clock().monotonicNow();
  TavrelLogSink::emit("TavrelMac:fade out (%@)", reason);
  const std::weak_ptr<GammaDisplayFade> weak = weak_from_this();
  expiry_ = mainActor_.postAfter(kLongestReservation, [weak] {
    const auto self = weak.lock();
    if (!self || !self->reserved_) return;
    TavrelLogSink::emit("TavrelMac:fade reservation ended after %.1f s (%@)", kLongestReservation, self->reason_);
    self->fadeIn();
  });
  animate(0.0);
}

void GammaDisplayFade::fadeIn() {
  requireOn(mainActor_);
  if (!reserved_) return;
  reserved_ = false;
  expiry_.cancel();
  const double heldMs = (mainActor_.clock().monotonicNow() - reservedAt_) * 1000.0;
  TavrelLogSink::emit("TavrelMac:fade in (%@) held=%.1f ms", reason_, heldMs);
  animate(1.0);
}

void GammaDisplayFade::animate(double target) {
  stepTimer_.cancel();
  step(level_, target, 1);
}

void GammaDisplayFade::step(double from, double target, int index) {
  level_ = from + (target - from) * static_cast<double>(index) / kSteps;
  if (index >= kSteps) level_ = target;
  if (level_ >= 1.0) {
    dimmer_->release(DimHolder::fade);
  } else {
    dimmer_->hold(DimHolder::fade, level_);
  }
  if (index >= kSteps) return;
  const std::weak_ptr<GammaDisplayFade> weak = weak_from_this();
  stepTimer_ = mainActor_.postAfter(kFadeSeconds / kSteps, [weak, from, target, index] {
    if (const auto self = weak.lock()) self->step(from, target, index + 1);
  });
}

}  // namespace tavrel
