#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/video/pixel_buffer.h"

namespace tavrel {

// Why the camera graph did not do what was asked.
struct CameraGraphError {
  enum class Kind : std::uint8_t {
    unreachable,  // no media server answers
    refused,      // the server turned the request down
    noCamera,     // no camera of the computer's own is in the graph
    lost,         // the server went away, or the stream failed while running
  };
  Kind kind = Kind::unreachable;
  std::string detail;
  bool operator==(const CameraGraphError&) const = default;
};

// "the media server is not running (…)", for logs.
std::string describe(const CameraGraphError& error);

// What readers of the graph see of our virtual camera: its node name (the unique identifier
// applications and portals keep), the name shown to people, and the names under which its
// custom properties are published.
struct VirtualCameraSpec {
  std::string nodeName;
  std::string description;
  std::string streamingClientsKey;
  std::string activeWidthKey;
  std::string activeHeightKey;
  std::string statusMessageKey;
  std::string defaultStatusMessage;
  bool operator==(const VirtualCameraSpec&) const = default;
};

// How the virtual camera is being read: how many consumers stream from it and the size they
// agreed on (the first declared size until one agrees on another).
struct VirtualCameraState {
  std::uint32_t streamingClients = 0;
  int width = 1280;
  int height = 720;
  bool operator==(const VirtualCameraState&) const = default;
};

// The sizes the virtual camera offers, the first the default.
inline constexpr std::pair<int, int> kVirtualCameraSizes[] = {{1280, 720}, {1920, 1080}};

// Our camera in the graph, published while this object lives. Pictures are I420 of the active
// size; between them the node shows the last one held still, then the placeholder picture.
// Thread-safe.
class VirtualCameraNode {
 public:
  virtual ~VirtualCameraNode() = default;
  // The node's number in the graph; none once the server has dropped it.
  virtual std::optional<std::uint32_t> deviceID() const = 0;
  // A real picture for the consumers; taken also while nobody reads (it is the one held).
  virtual void present(std::shared_ptr<const PixelBuffer> picture) = 0;
  // The text under the camera's name on the placeholder picture; published as a property.
  virtual void setStatusMessage(const std::string& message) = 0;
  virtual VirtualCameraState state() const = 0;
  // Set once: told of every change of the state, on the graph's own thread.
  virtual void observe(std::function<void(const VirtualCameraState&)> observer) = 0;
};

// A running read of the computer's own camera; it stops when this is destroyed, and after
// that none of its callbacks runs again.
class LocalCameraFeed {
 public:
  virtual ~LocalCameraFeed() = default;
  // The camera's name as the graph shows it.
  virtual std::string cameraName() const = 0;
};

struct LocalCameraCallbacks {
  // Each picture (I420), on the graph's thread.
  std::function<void(std::shared_ptr<const PixelBuffer>)> onPicture;
  // The camera went away or failed; at most once, on the graph's thread.
  std::function<void(const CameraGraphError&)> onEnded;
};

// The desktop's camera graph (PipeWire): our virtual camera is made there, and the computer's
// own camera read from it. Thread-safe.
class CameraGraph {
 public:
  virtual ~CameraGraph() = default;
  virtual std::expected<std::unique_ptr<VirtualCameraNode>, CameraGraphError> publishVirtualCamera(
      const VirtualCameraSpec& spec) = 0;
  // Reads the first camera of the graph whose node name is not `excludedNodeName` (ours).
  virtual std::expected<std::unique_ptr<LocalCameraFeed>, CameraGraphError> openLocalCamera(
      const std::string& excludedNodeName, LocalCameraCallbacks callbacks) = 0;
  // Whether the server still answers this program: what camera access amounts to on a desktop
  // that asks no permission of a program publishing a camera. Blocks for one round trip at
  // most, so never on the main actor.
  virtual std::expected<void, CameraGraphError> checkAccess() = 0;
};

enum class CameraGraphKind : std::uint8_t { simulated, real };

// simulated: a SimCameraGraph without a camera of its own. real: the PipeWire server at
// `remote` (a socket path), or when empty the session's; the error when none answers.
std::expected<std::shared_ptr<CameraGraph>, CameraGraphError> makeCameraGraph(CameraGraphKind kind,
                                                                             const std::string& remote = {});

}  // namespace tavrel
