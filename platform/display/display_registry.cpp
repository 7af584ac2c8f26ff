#include "platform/display/display_registry.h"

#include <algorithm>

#include "platform/display/linux/randr_display_registry.h"
#include "platform/display/sim/sim_display_registry.h"

namespace tavrel {

DisplayChangeSubscription& DisplayChangeSubscription::operator=(DisplayChangeSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    end_ = std::move(other.end_);
    other.end_ = nullptr;
  }
  return *this;
}

void DisplayChangeSubscription::reset() {
  if (auto end = std::exchange(end_, nullptr)) end();
}

std::vector<DisplayScreen> DisplayRegistry::screens() const {
  std::vector<DisplayScreen> out;
  for (const auto& d : displays()) {
    if (!d.active || d.mirrors != kNoDisplay) continue;
    DisplayScreen screen{d.id, d.frame, d.visibleFrame, d.scale, d.name};
    if (d.isMain) {
      out.insert(out.begin(), std::move(screen));
    } else {
      out.push_back(std::move(screen));
    }
  }
  return out;
}

std::vector<DisplayID> DisplayRegistry::onlineDisplayIDs() const {
  std::vector<DisplayID> out;
  for (const auto& d : displays()) out.push_back(d.id);
  return out;
}

std::vector<DisplayID> DisplayRegistry::activeDisplayIDs() const {
  std::vector<DisplayID> out;
  for (const auto& d : displays()) {
    if (d.active) out.push_back(d.id);
  }
  return out;
}

DisplayID DisplayRegistry::mainDisplayID() const {
  const auto all = displays();
  for (const auto& d : all) {
    if (d.isMain) return d.id;
  }
  return all.empty() ? kNoDisplay : all.front().id;
}

bool DisplayRegistry::isOnline(DisplayID id) const { return display(id).has_value(); }

DisplayID DisplayRegistry::mirrorsDisplay(DisplayID id) const {
  const auto d = display(id);
  return d ? d->mirrors : kNoDisplay;
}

std::optional<DisplayID> DisplayRegistry::builtInDisplayID() const {
  for (const auto& d : displays()) {
    if (d.builtIn) return d.id;
  }
  return std::nullopt;
}

std::optional<DisplayRecord> DisplayRegistry::display(DisplayID id) const {
  if (id == kNoDisplay) return std::nullopt;
  for (auto& d : displays()) {
    if (d.id == id) return std::move(d);
  }
  return std::nullopt;
}

std::optional<DisplayRect> DisplayRegistry::bounds(DisplayID id) const {
  const auto d = display(id);
  return d ? std::optional(d->frame) : std::nullopt;
}

std::optional<DisplayPixelSize> DisplayRegistry::currentModePixelSize(DisplayID id) const {
  const auto d = display(id);
  return d ? std::optional(d->modePixels) : std::nullopt;
}

std::optional<double> DisplayRegistry::physicalHeightMm(DisplayID id) const {
  const auto d = display(id);
  return d ? std::optional(d->physicalHeightMm) : std::nullopt;
}

DisplayChangeSubscription DisplayRegistry::onChange(Executor& executor, std::function<void()> handler) {
  std::lock_guard lock(observers_->mutex);
  const auto token = observers_->nextToken++;
  auto live = std::make_shared<std::atomic<bool>>(true);
  observers_->list.push_back(
      {token, executor.weak(), live, std::make_shared<std::function<void()>>(std::move(handler))});
  return DisplayChangeSubscription([weakObservers = std::weak_ptr(observers_), token, live] {
    live->store(false);
    const auto observers = weakObservers.lock();
    if (!observers) return;
    std::lock_guard lock(observers->mutex);
    std::erase_if(observers->list, [token](const Observer& o) { return o.token == token; });
  });
}

void DisplayRegistry::notifyChanged() {
  std::vector<Observer> targets;
  {
    std::lock_guard lock(observers_->mutex);
    targets = observers_->list;
  }
  for (auto& target : targets) {
    target.executor.post([live = target.live, handler = target.handler] {
      if (live->load()) (*handler)();
    });
  }
}

std::unique_ptr<DisplayRegistry> makeDisplayRegistry(DisplayRegistryKind kind) {
  if (kind == DisplayRegistryKind::real) return RandrDisplayRegistry::open();
  return std::make_unique<SimDisplayRegistry>();
}

}  // namespace tavrel
