#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "base/executor.h"
#include "base/subscriber_list.h"
#include "host/ports/capture_services.h"

namespace tavrel {

// Which pipeline watches which capture surface, held as the surfaces' frame subscriptions:
// a surface delivers straight from its capture thread to its watchers, and the session only
// keeps these subscriptions in step with its tables as clients and desks come, go and change
// display. A pipeline watches one surface at most. Main actor.
class SurfaceWatchers {
 public:
  struct Watch {
    std::shared_ptr<HostClientPipelinePort> pipeline;
    std::shared_ptr<HostCaptureSurfacePort> surface;
  };

  explicit SurfaceWatchers(Executor& main) : main_(main) {}

  // Makes the subscriptions match `wanted`: a pipeline that keeps its surface keeps its
  // subscription (no frame lost or doubled on the way), one that moved leaves the old surface
  // before it joins the new one, and one no longer wanted leaves. The pipelines are held weakly.
  void update(const std::vector<Watch>& wanted);
  // The surface the pipeline watches; none when it watches none.
  std::shared_ptr<HostCaptureSurfacePort> surfaceOf(const HostClientPipelinePort& pipeline) const;
  std::size_t size() const { return watches_.size(); }

 private:
  struct Held {
    std::weak_ptr<HostClientPipelinePort> pipeline;
    std::weak_ptr<HostCaptureSurfacePort> surface;
    Subscription subscription;
  };
  static Subscription subscribe(HostCaptureSurfacePort& surface, const std::shared_ptr<HostClientPipelinePort>& pipeline);

  Executor& main_;
  std::map<const HostClientPipelinePort*, Held> watches_;
};

}  // namespace tavrel
