#include "host/displays/output_dimmer.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<OutputDimmer> OutputDimmer::make(Environment environment) {
  return std::shared_ptr<OutputDimmer>(new OutputDimmer(std::move(environment)));
}

OutputDimmer::OutputDimmer(Environment environment)
    : mainActor_(environment.mainActor), gamma_(std::move(environment.gamma)), guard_(std::move(environment.guard)) {}

OutputDimmer::~OutputDimmer() {
  watchTimer_.cancel();
  if (!holds_.empty()) restoreAll();
}

int OutputDimmer::repairLeftBehind() {
  if (!guard_) return 0;
  const auto left = guard_->leftBehind();
  if (!left) return 0;
  int restored = 0;
  const auto now = gamma_->outputs();
  for (const auto& saved : *left) {
    const auto found = std::find_if(now.begin(), now.end(), [&](const auto& o) { return o.crtc == saved.crtc; });
    // A table someone set since (or a server started afresh) is not ours to change.
    if (found == now.end() || found->ramp == saved.ramp || !found->ramp.isDimmedFrom(saved.ramp)) continue;
    if (gamma_->setRamp(saved.crtc, saved.ramp)) {
      ++restored;
      TavrelLogSink::emit("TavrelMac:display gamma of crtc %u restored — a previous run left it dark", saved.crtc);
    }
  }
  guard_->clear();
  return restored;
}

bool OutputDimmer::hold(DimHolder holder, double level) {
  requireOn(mainActor_);
  const bool first = holds_.empty();
  if (first) {
    saved_.clear();
    written_.clear();
    toldChanged_.clear();
    for (auto& output : gamma_->outputs()) saved_[output.crtc] = std::move(output);
    if (saved_.empty()) return false;
    keepGuard();
  }
  holds_[holder] = std::clamp(level, 0.0, 1.0);
  apply();
  if (first) scheduleWatch();
  return true;
}

void OutputDimmer::release(DimHolder holder) {
  requireOn(mainActor_);
  if (holds_.erase(holder) == 0) return;
  if (holds_.empty()) {
    watchTimer_.cancel();
    restoreAll();
  } else {
    apply();
  }
}

std::vector<DisplayID> OutputDimmer::darkenedDisplays() const {
  std::vector<DisplayID> displays;
  if (holds_.empty()) return displays;
  for (const auto& [crtc, output] : saved_) displays.push_back(output.display);
  std::sort(displays.begin(), displays.end());
  return displays;
}

double OutputDimmer::level() const {
  double darkest = 1.0;
  for (const auto& [holder, level] : holds_) darkest = std::min(darkest, level);
  return darkest;
}

void OutputDimmer::apply() {
  const double now = level();
  for (const auto& [crtc, output] : saved_) {
    GammaRamp ramp = now <= 0 ? GammaRamp::black(output.ramp.size()) : GammaRamp::scaled(output.ramp, now);
    const auto last = written_.find(crtc);
    if (last != written_.end() && last->second == ramp) continue;
    if (gamma_->setRamp(crtc, ramp)) written_[crtc] = std::move(ramp);
  }
}

void OutputDimmer::scheduleWatch() {
  const std::weak_ptr<OutputDimmer> weak = weak_from_this();
  watchTimer_ = mainActor_.postAfter(kWatchInterval, [weak] {
    if (const auto self = weak.lock()) self->watch();
  });
}

void OutputDimmer::watch() {
  requireOn(mainActor_);
  if (holds_.empty()) return;
  const auto now = gamma_->outputs();
  bool changed = false;
  for (const auto& output : now) {
    if (!saved_.contains(output.crtc)) {
      saved_[output.crtc] = output;
      changed = true;
      continue;
    }
    const auto last = written_.find(output.crtc);
    if (last != written_.end() && last->second != output.ramp) {
      written_.erase(last);
      if (toldChanged_.insert(output.crtc).second) {
        TavrelLogSink::emit("TavrelMac:display gamma of crtc %u changed by another program — darkened again",
                            output.crtc);
      }
    }
  }
  for (auto it = saved_.begin(); it != saved_.end();) {
    const bool lit = std::any_of(now.begin(), now.end(), [&](const auto& o) { return o.crtc == it->first; });
    if (lit) {
      ++it;
    } else {
      written_.erase(it->first);
      it = saved_.erase(it);
      changed = true;
    }
  }
  if (changed) keepGuard();
  apply();
  scheduleWatch();
  if (changed && onOutputsChanged) onOutputsChanged();
}

void OutputDimmer::restoreAll() {
  for (const auto& [crtc, output] : saved_) {
    if (!gamma_->setRamp(crtc, output.ramp)) {
      TavrelLogSink::emit("TavrelMac:display gamma of crtc %u could not be restored", crtc);
    }
  }
  saved_.clear();
  written_.clear();
  if (guard_) guard_->clear();
}

void OutputDimmer::keepGuard() {
  if (!guard_) return;
  std::vector<GammaOutput> list;
  for (const auto& [crtc, output] : saved_) list.push_back(output);
  if (!guard_->record(list)) {
    TavrelLogSink::emit("TavrelMac:display gamma could not be kept for a repair after a crash");
  }
}

}  // namespace tavrel
