#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/executor.h"
#include "host/ports/presence_services.h"
#include "platform/camera/camera_graph.h"

namespace tavrel {

// This computer's own camera read from the camera graph: the first camera there that is not
// our virtual one. Its pictures go to `onFrame` on the graph's thread (the sample queue); the
// reasons it cannot run go to `onUnavailable`. Starting and stopping run on its control queue
// "quolm.tavrel.camera.local".
class HostGraphLocalCamera final : public HostLocalCameraSource,
                                   public std::enable_shared_from_this<HostGraphLocalCamera> {
 public:
  struct Environment {
    std::unique_ptr<SerialExecutor> controlQueue;
    std::shared_ptr<CameraGraph> graph;
    // Our virtual camera's node name: never read as this computer's camera.
    std::string virtualCameraNodeName;
    // Whether this program may use cameras.
    std::function<bool()> cameraAuthorized;
  };
  static std::shared_ptr<HostGraphLocalCamera> make(Environment environment);

  void start() override;
  void stop() override;
  bool isRunning() const override { return wantsRunning_.load(); }

 private:
  explicit HostGraphLocalCamera(Environment environment);
  void startReading();
  void unavailable(const std::string& reason);

  Environment env_;
  std::unique_ptr<LocalCameraFeed> feed_;
  std::atomic<bool> wantsRunning_{false};
};

}  // namespace tavrel
