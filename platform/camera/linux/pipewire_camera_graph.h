#pragma once

#include <memory>
#include <string>

#include "platform/camera/camera_graph.h"

namespace tavrel {

// The camera graph of a PipeWire server. Our virtual camera is an output stream of media
// class Video/Source (what camera portals and browsers list): it drives itself at 30 pictures
// a second while linked, offers I420 at the declared sizes, counts the links consumers make to
// it and publishes its custom properties as node properties. The computer's own camera is the
// first other Video/Source node, read through an input stream linked to it.
class PipeWireCameraGraph final : public CameraGraph {
 public:
  struct Connection;

  // Connects to the server at `remote` (a socket path), or when empty the session's.
  static std::expected<std::shared_ptr<CameraGraph>, CameraGraphError> connect(const std::string& remote = {});
  ~PipeWireCameraGraph() override;

  std::expected<std::unique_ptr<VirtualCameraNode>, CameraGraphError> publishVirtualCamera(
      const VirtualCameraSpec& spec) override;
  std::expected<std::unique_ptr<LocalCameraFeed>, CameraGraphError> openLocalCamera(
      const std::string& excludedNodeName, LocalCameraCallbacks callbacks) override;
  std::expected<void, CameraGraphError> checkAccess() override;

 private:
  explicit PipeWireCameraGraph(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
};

}  // namespace tavrel
