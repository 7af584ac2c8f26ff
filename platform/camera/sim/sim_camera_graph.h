#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/camera/camera_graph.h"
#include "platform/camera/virtual_camera_pictures.h"

namespace tavrel {

// A camera graph in memory for tests and runs without a media server. Readers of the virtual
// camera are started and stopped by the test, which reads what they would see; the computer's
// own camera is one the test puts in and feeds. Observers and local-camera callbacks run on
// the caller's thread of the test's call. Times come from `clock`.
class SimCameraGraph final : public CameraGraph {
 public:
  explicit SimCameraGraph(const Clock& clock = Clock::system());
  ~SimCameraGraph() override;

  std::expected<std::unique_ptr<VirtualCameraNode>, CameraGraphError> publishVirtualCamera(
      const VirtualCameraSpec& spec) override;
  std::expected<std::unique_ptr<LocalCameraFeed>, CameraGraphError> openLocalCamera(
      const std::string& excludedNodeName, LocalCameraCallbacks callbacks) override;
  // Fails with the error set by failPublishing: a graph that refuses publishing refuses us.
  std::expected<void, CameraGraphError> checkAccess() override;

  // --- the test's side ---
  // The next publications fail with `error`.
  void failPublishing(std::optional<CameraGraphError> error);
  // The server drops the virtual camera (it keeps no number in the graph).
  void dropVirtualCamera();
  // A reader starts or stops streaming from the virtual camera (at its size, or the current).
  void startReader(std::optional<std::pair<int, int>> size = std::nullopt);
  void stopReader();
  // What a reader sees now; none without a published camera.
  std::optional<VirtualCameraPictures::Picture> readerPicture();
  // The published camera's properties as a reader of the graph sees them.
  std::optional<VirtualCameraState> published() const;
  std::optional<std::string> publishedStatusMessage() const;
  std::size_t publications() const;

  // The computer's own camera: present with that name, or absent.
  void setLocalCamera(std::optional<std::string> name);
  void feedLocalCamera(std::shared_ptr<const PixelBuffer> picture);
  // The local camera fails while read.
  void endLocalCamera(const CameraGraphError& error);
  bool isLocalCameraRead() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrel
