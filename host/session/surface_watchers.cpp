#include "host/session/surface_watchers.h"

#include <utility>

#include "base/check.h"

namespace tavrel {

void SurfaceWatchers::update(const std::vector<Watch>& wanted) {
  requireOn(main_);
  std::map<const HostClientPipelinePort*, Held> next;
  for (const Watch& watch : wanted) {
    if (!watch.pipeline || !watch.surface) continue;
    const HostClientPipelinePort* key = watch.pipeline.get();
    if (next.contains(key)) continue;
    auto held = watches_.extract(key);
    // A held entry whose pipeline is gone belongs to an earlier pipeline at the same address.
    if (held && held.mapped().pipeline.lock() == watch.pipeline && held.mapped().surface.lock() == watch.surface) {
      next.insert(std::move(held));
      continue;
    }
    if (held) held.mapped().subscription.end();
    next.emplace(key, Held{watch.pipeline, watch.surface, subscribe(*watch.surface, watch.pipeline)});
  }
  // Whatever is left is watched by nobody now.
  for (auto& [key, held] : watches_) held.subscription.end();
  watches_ = std::move(next);
}

std::shared_ptr<HostCaptureSurfacePort> SurfaceWatchers::surfaceOf(const HostClientPipelinePort& pipeline) const {
  requireOn(main_);
  const auto it = watches_.find(&pipeline);
  return it == watches_.end() ? nullptr : it->second.surface.lock();
}

Subscription SurfaceWatchers::subscribe(HostCaptureSurfacePort& surface,
                                        const std::shared_ptr<HostClientPipelinePort>& pipeline) {
  return surface.watchFrames([weak = std::weak_ptr<HostClientPipelinePort>(pipeline)](
                                 const CapturedFrame& frame, const std::optional<std::vector<Rect>>& dirty) {
    if (auto target = weak.lock()) target->ingest(frame, dirty);
  });
}

}  // namespace tavrel
