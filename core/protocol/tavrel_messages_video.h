#pragma once

// Messages around the video stream: frames, key-frame requests, capture and viewport
// geometry, backdrop stills, the display list and display-related state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "core/models/capture_display_descriptor.h"
#include "core/models/data_saver_mode.h"
#include "core/models/display_info.h"
#include "core/models/tavrel_message_enums.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/tavrel_message_type.h"

namespace tavrel::msg {

struct VideoFrame {
  static constexpr auto kType = TavrelMessageType::videoFrame;
  VideoFrameData frame;
  bool operator==(const VideoFrame&) const = default;
};

struct RequestKeyframe {
  static constexpr auto kType = TavrelMessageType::requestKeyframe;
  std::optional<double> have;
  bool operator==(const RequestKeyframe&) const = default;
};

struct DisplayInfo {
  static constexpr auto kType = TavrelMessageType::displayInfo;
  tavrel::DisplayInfo info;
  bool operator==(const DisplayInfo&) const = default;
};

struct ViewportUpdate {
  static constexpr auto kType = TavrelMessageType::viewportUpdate;
  double originX = 0;
  double originY = 0;
  double velocityX = 0;
  double velocityY = 0;
  ViewportPanPhase phase = ViewportPanPhase::moved;
  bool operator==(const ViewportUpdate&) const = default;
};

// Both ways: a client asks the host to stop, or the host says it stopped and why. An empty
// reason is a reason, distinct from none.
struct StopStream {
  static constexpr auto kType = TavrelMessageType::stopStream;
  std::optional<std::string> reason;
  bool operator==(const StopStream&) const = default;
};

struct StreamGeometry {
  static constexpr auto kType = TavrelMessageType::streamGeometry;
  double captureWidthPoints = 0;
  double captureHeightPoints = 0;
  double visibleWidthPoints = 0;
  double visibleHeightPoints = 0;
  std::int64_t capturePixelWidth = 0;
  std::int64_t capturePixelHeight = 0;
  bool operator==(const StreamGeometry&) const = default;
};

struct ViewportState {
  static constexpr auto kType = TavrelMessageType::viewportState;
  double captureOriginX = 0;
  double captureOriginY = 0;
  double captureWidthPoints = 0;
  double captureHeightPoints = 0;
  double visibleWidthPoints = 0;
  double visibleHeightPoints = 0;
  ViewportNavigationMode mode = ViewportNavigationMode::settled;
  ViewportPanPhase phase = ViewportPanPhase::moved;
  bool operator==(const ViewportState&) const = default;
};

struct RequestBackdrop {
  static constexpr auto kType = TavrelMessageType::requestBackdrop;
  bool operator==(const RequestBackdrop&) const = default;
};

struct BackdropStill {
  static constexpr auto kType = TavrelMessageType::backdropStill;
  std::uint32_t generation = 0;
  double displayWidthPoints = 0;
  double displayHeightPoints = 0;
  std::int64_t imagePixelWidth = 0;
  std::int64_t imagePixelHeight = 0;
  Bytes imageData;
  bool operator==(const BackdropStill&) const = default;
};

struct BackdropApplied {
  static constexpr auto kType = TavrelMessageType::backdropApplied;
  std::uint32_t generation = 0;
  bool operator==(const BackdropApplied&) const = default;
};

struct BackdropUnchanged {
  static constexpr auto kType = TavrelMessageType::backdropUnchanged;
  std::uint32_t generation = 0;
  bool operator==(const BackdropUnchanged&) const = default;
};

struct ViewerState {
  static constexpr auto kType = TavrelMessageType::viewerState;
  bool active = false;
  bool operator==(const ViewerState&) const = default;
};

struct DisplayList {
  static constexpr auto kType = TavrelMessageType::displayList;
  std::vector<CaptureDisplayDescriptor> displays;
  bool operator==(const DisplayList&) const = default;
};

struct SelectDisplay {
  static constexpr auto kType = TavrelMessageType::selectDisplay;
  std::uint32_t displayID = 0;
  bool operator==(const SelectDisplay&) const = default;
};

struct ViewportMode {
  static constexpr auto kType = TavrelMessageType::viewportMode;
  tavrel::ViewportMode mode = tavrel::ViewportMode::peep;
  bool operator==(const ViewportMode&) const = default;
};

struct ReceiverReport {
  static constexpr auto kType = TavrelMessageType::receiverReport;
  std::uint32_t framesReceived = 0;
  std::uint32_t framesLost = 0;
  std::uint32_t bytesReceived = 0;
  std::uint32_t windowMillis = 0;
  bool operator==(const ReceiverReport&) const = default;
};

struct SetDataSaver {
  static constexpr auto kType = TavrelMessageType::setDataSaver;
  DataSaverMode mode = DataSaverMode::standard;
  bool operator==(const SetDataSaver&) const = default;
};

struct SetCurtain {
  static constexpr auto kType = TavrelMessageType::setCurtain;
  bool enabled = false;
  bool operator==(const SetCurtain&) const = default;
};

struct CurtainState {
  static constexpr auto kType = TavrelMessageType::curtainState;
  bool enabled = false;
  bool operator==(const CurtainState&) const = default;
};

struct FitScreenRequest {
  static constexpr auto kType = TavrelMessageType::fitScreenRequest;
  bool enabled = false;
  std::uint32_t pixelWidth = 0;
  std::uint32_t pixelHeight = 0;
  bool userInitiated = true;
  bool operator==(const FitScreenRequest&) const = default;
};

struct FitScreenState {
  static constexpr auto kType = TavrelMessageType::fitScreenState;
  bool active = false;
  std::string reason;
  bool operator==(const FitScreenState&) const = default;
};

struct HostDisplayState {
  static constexpr auto kType = TavrelMessageType::hostDisplayState;
  bool asleep = false;
  bool operator==(const HostDisplayState&) const = default;
};

struct RequestDisplayWake {
  static constexpr auto kType = TavrelMessageType::requestDisplayWake;
  bool operator==(const RequestDisplayWake&) const = default;
};

struct HostLockState {
  static constexpr auto kType = TavrelMessageType::hostLockState;
  bool locked = false;
  bool operator==(const HostLockState&) const = default;
};

}  // namespace tavrel::msg
