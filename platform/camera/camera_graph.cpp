#include "platform/camera/camera_graph.h"

#include "platform/camera/linux/pipewire_camera_graph.h"
#include "platform/camera/sim/sim_camera_graph.h"

namespace tavrel {

std::string describe(const CameraGraphError& error) {
  const char* what = "the media server is not running";
  switch (error.kind) {
    case CameraGraphError::Kind::unreachable: break;
    case CameraGraphError::Kind::refused: what = "the media server refused the camera"; break;
    case CameraGraphError::Kind::noCamera: what = "no camera is connected"; break;
    case CameraGraphError::Kind::lost: what = "the media server went away"; break;
  }
  return error.detail.empty() ? what : std::string(what) + " (" + error.detail + ")";
}

std::expected<std::shared_ptr<CameraGraph>, CameraGraphError> makeCameraGraph(CameraGraphKind kind,
                                                                             const std::string& remote) {
  if (kind == CameraGraphKind::simulated) return std::make_shared<SimCameraGraph>();
  return PipeWireCameraGraph::connect(remote);
}

}  // namespace tavrel
