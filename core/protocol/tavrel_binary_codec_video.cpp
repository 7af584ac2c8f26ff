// Payloads of the video, backdrop, viewport and display messages, and of the camera frame,
// which carries the same body as a video frame.

#include <limits>

#include "core/protocol/tavrel_binary_codec_payloads.h"

namespace tavrel::codec_detail {
namespace {

constexpr std::size_t maxParameterSets = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t maxDisplayDescriptors = std::numeric_limits<std::uint16_t>::max();
// displayID, empty name, two sizes, two flags.
constexpr std::size_t minDescriptorBytes = 4 + 4 + 8 + 8 + 1 + 1;

// An optional text at the tail: read when a byte remains; an empty text reads as absent.
WireResult<std::optional<std::string>> readOptionalTailString(BinaryReader& reader) {
  if (reader.remainingByteCount() < 1) return std::optional<std::string>();
  TAVREL_WIRE_READ(text, reader.readString());
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

ViewportPanPhase panPhaseFromWire(std::uint8_t raw) {
  return fromRawValue<ViewportPanPhase>(raw).value_or(ViewportPanPhase::moved);
}

}  // namespace

// Wire order differs from the record's declaration order: sizes and key-ness first, then
// times and the capture rectangle, then the parameter sets and the picture.
void writeVideoFrameBody(BinaryWriter& w, const VideoFrameData& frame) {
  writeVideoFrameHead(w, frame);
  w.writeRaw(frame.bufferData.view());
}

void writeVideoFrameHead(BinaryWriter& w, const VideoFrameData& frame) {
  if (frame.parameterSets.size() > maxParameterSets) {
    wirePreconditionFailure("a video frame with more than 65535 parameter sets");
  }
  w.writeInt32Checked(frame.width);
  w.writeInt32Checked(frame.height);
  w.writeBool(frame.isKeyFrame);
  w.writeDouble(frame.presentationTime);
  w.writeDouble(frame.decodeTime);
  w.writeDouble(frame.duration);
  w.writeDouble(frame.captureOriginX);
  w.writeDouble(frame.captureOriginY);
  w.writeDouble(frame.captureWidthPoints);
  w.writeDouble(frame.captureHeightPoints);
  w.writeUInt16(static_cast<std::uint16_t>(frame.parameterSets.size()));
  for (const auto& set : frame.parameterSets) w.writeData(set);
  if (frame.bufferData.size() > std::numeric_limits<std::uint32_t>::max()) {
    wirePreconditionFailure("string or data field of 4 GiB or more");
  }
  w.writeUInt32(static_cast<std::uint32_t>(frame.bufferData.size()));
}

// The picture is taken as a slice of the received bytes; only the small parameter sets are
// copied.
WireResult<VideoFrameData> readVideoFrameBody(BinaryReader& r) {
  VideoFrameData frame;
  TAVREL_WIRE_READ(width, r.readInt32());
  TAVREL_WIRE_READ(height, r.readInt32());
  TAVREL_WIRE_READ(isKeyFrame, r.readBool());
  TAVREL_WIRE_READ(presentationTime, r.readDouble());
  TAVREL_WIRE_READ(decodeTime, r.readDouble());
  TAVREL_WIRE_READ(duration, r.readDouble());
  TAVREL_WIRE_READ(originX, r.readDouble());
  TAVREL_WIRE_READ(originY, r.readDouble());
  TAVREL_WIRE_READ(captureWidth, r.readDouble());
  TAVREL_WIRE_READ(captureHeight, r.readDouble());
  TAVREL_WIRE_READ(setCount, r.readUInt16());
  frame.parameterSets.reserve(reservationFor(setCount, maxParameterSets, r.remainingByteCount(), 4));
  for (std::size_t i = 0; i < setCount; ++i) {
    TAVREL_WIRE_READ(set, r.readData());
    frame.parameterSets.push_back(std::move(set));
  }
  TAVREL_WIRE_READ(bufferData, r.readDataNoCopy());
  frame.bufferData = std::move(bufferData);
  frame.width = width;
  frame.height = height;
  frame.isKeyFrame = isKeyFrame;
  frame.presentationTime = presentationTime;
  frame.decodeTime = decodeTime;
  frame.duration = duration;
  frame.captureOriginX = originX;
  frame.captureOriginY = originY;
  frame.captureWidthPoints = captureWidth;
  frame.captureHeightPoints = captureHeight;
  return frame;
}

void writePayload(BinaryWriter& w, const msg::VideoFrame& m) { writeVideoFrameBody(w, m.frame); }
WireResult<msg::VideoFrame> readPayload(BinaryReader& r, Tag<msg::VideoFrame>) {
  TAVREL_WIRE_READ(frame, readVideoFrameBody(r));
  return msg::VideoFrame{std::move(frame)};
}
std::size_t payloadSizeHint(const msg::VideoFrame& m) { return videoFrameCapacity(m.frame, false, false) - 1; }

void writePayload(BinaryWriter& w, const msg::CameraFrame& m) { writeVideoFrameBody(w, m.frame); }
WireResult<msg::CameraFrame> readPayload(BinaryReader& r, Tag<msg::CameraFrame>) {
  TAVREL_WIRE_READ(frame, readVideoFrameBody(r));
  return msg::CameraFrame{std::move(frame)};
}
std::size_t payloadSizeHint(const msg::CameraFrame& m) { return videoFrameCapacity(m.frame, false, false) - 1; }

void writePayload(BinaryWriter& w, const msg::RequestKeyframe& m) {
  if (m.have) w.writeDouble(*m.have);
}
WireResult<msg::RequestKeyframe> readPayload(BinaryReader& r, Tag<msg::RequestKeyframe>) {
  msg::RequestKeyframe m;
  if (r.remainingByteCount() >= 8) {
    TAVREL_WIRE_READ(have, r.readDouble());
    m.have = have;
  }
  return m;
}

void writePayload(BinaryWriter& w, const msg::DisplayInfo& m) {
  const auto& info = m.info;
  w.writeUInt32(info.displayID);
  w.writeDouble(info.boundsX);
  w.writeDouble(info.boundsY);
  w.writeDouble(info.boundsWidth);
  w.writeDouble(info.boundsHeight);
  w.writeDouble(info.backingScaleFactor);
  if (info.machineFingerprint) {
    w.writeString(info.hostDisplayName.value_or(""));
    w.writeString(*info.machineFingerprint);
  } else if (info.hostDisplayName) {
    w.writeString(*info.hostDisplayName);
  }
}
WireResult<msg::DisplayInfo> readPayload(BinaryReader& r, Tag<msg::DisplayInfo>) {
  msg::DisplayInfo m;
  auto& info = m.info;
  TAVREL_WIRE_READ(displayID, r.readUInt32());
  TAVREL_WIRE_READ(x, r.readDouble());
  TAVREL_WIRE_READ(y, r.readDouble());
  TAVREL_WIRE_READ(width, r.readDouble());
  TAVREL_WIRE_READ(height, r.readDouble());
  TAVREL_WIRE_READ(scale, r.readDouble());
  TAVREL_WIRE_READ(name, readOptionalTailString(r));
  TAVREL_WIRE_READ(fingerprint, readOptionalTailString(r));
  info = {displayID, x, y, width, height, scale, std::move(name), std::move(fingerprint)};
  return m;
}
std::size_t payloadSizeHint(const msg::DisplayInfo& m) {
  return 44 + 8 + m.info.hostDisplayName.value_or("").size() + m.info.machineFingerprint.value_or("").size();
}

void writePayload(BinaryWriter& w, const msg::ViewportUpdate& m) {
  w.writeDouble(m.originX);
  w.writeDouble(m.originY);
  w.writeDouble(m.velocityX);
  w.writeDouble(m.velocityY);
  w.writeUInt8(rawValue(m.phase));
}
WireResult<msg::ViewportUpdate> readPayload(BinaryReader& r, Tag<msg::ViewportUpdate>) {
  TAVREL_WIRE_READ(originX, r.readDouble());
  TAVREL_WIRE_READ(originY, r.readDouble());
  TAVREL_WIRE_READ(velocityX, r.readDouble());
  TAVREL_WIRE_READ(velocityY, r.readDouble());
  TAVREL_WIRE_READ(phase, r.readUInt8());
  return msg::ViewportUpdate{originX, originY, velocityX, velocityY, panPhaseFromWire(phase)};
}

void writePayload(BinaryWriter& w, const msg::StopStream& m) {
  if (m.reason) w.writeString(*m.reason);
}
WireResult<msg::StopStream> readPayload(BinaryReader& r, Tag<msg::StopStream>) {
  msg::StopStream m;
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(reason, r.readString());
    m.reason = std::move(reason);
  }
  return m;
}
std::size_t payloadSizeHint(const msg::StopStream& m) { return m.reason ? 4 + m.reason->size() : 0; }

void writePayload(BinaryWriter& w, const msg::StreamGeometry& m) {
  w.writeDouble(m.captureWidthPoints);
  w.writeDouble(m.captureHeightPoints);
  w.writeDouble(m.visibleWidthPoints);
  w.writeDouble(m.visibleHeightPoints);
  w.writeInt32Checked(m.capturePixelWidth);
  w.writeInt32Checked(m.capturePixelHeight);
}
WireResult<msg::StreamGeometry> readPayload(BinaryReader& r, Tag<msg::StreamGeometry>) {
  TAVREL_WIRE_READ(captureWidth, r.readDouble());
  TAVREL_WIRE_READ(captureHeight, r.readDouble());
  TAVREL_WIRE_READ(visibleWidth, r.readDouble());
  TAVREL_WIRE_READ(visibleHeight, r.readDouble());
  TAVREL_WIRE_READ(pixelWidth, r.readInt32());
  TAVREL_WIRE_READ(pixelHeight, r.readInt32());
  return msg::StreamGeometry{captureWidth, captureHeight, visibleWidth, visibleHeight, pixelWidth, pixelHeight};
}

void writePayload(BinaryWriter& w, const msg::ViewportState& m) {
  w.writeDouble(m.captureOriginX);
  w.writeDouble(m.captureOriginY);
  w.writeDouble(m.captureWidthPoints);
  w.writeDouble(m.captureHeightPoints);
  w.writeDouble(m.visibleWidthPoints);
  w.writeDouble(m.visibleHeightPoints);
  w.writeUInt8(rawValue(m.mode));
  w.writeUInt8(rawValue(m.phase));
}
WireResult<msg::ViewportState> readPayload(BinaryReader& r, Tag<msg::ViewportState>) {
  TAVREL_WIRE_READ(originX, r.readDouble());
  TAVREL_WIRE_READ(originY, r.readDouble());
  TAVREL_WIRE_READ(captureWidth, r.readDouble());
  TAVREL_WIRE_READ(captureHeight, r.readDouble());
  TAVREL_WIRE_READ(visibleWidth, r.readDouble());
  TAVREL_WIRE_READ(visibleHeight, r.readDouble());
  TAVREL_WIRE_READ(mode, r.readUInt8());
  TAVREL_WIRE_READ(phase, r.readUInt8());
  return msg::ViewportState{originX,
                            originY,
                            captureWidth,
                            captureHeight,
                            visibleWidth,
                            visibleHeight,
                            mode == 1 ? ViewportNavigationMode::navigating : ViewportNavigationMode::settled,
                            panPhaseFromWire(phase)};
}

void writePayload(BinaryWriter& w, const msg::BackdropStill& m) {
  w.writeUInt32(m.generation);
  w.writeDouble(m.displayWidthPoints);
  w.writeDouble(m.displayHeightPoints);
  w.writeInt32Checked(m.imagePixelWidth);
  w.writeInt32Checked(m.imagePixelHeight);
  w.writeData(m.imageData);
}
WireResult<msg::BackdropStill> readPayload(BinaryReader& r, Tag<msg::BackdropStill>) {
  TAVREL_WIRE_READ(generation, r.readUInt32());
  TAVREL_WIRE_READ(displayWidth, r.readDouble());
  TAVREL_WIRE_READ(displayHeight, r.readDouble());
  TAVREL_WIRE_READ(imageWidth, r.readInt32());
  TAVREL_WIRE_READ(imageHeight, r.readInt32());
  TAVREL_WIRE_READ(imageData, r.readData());
  return msg::BackdropStill{generation, displayWidth, displayHeight, imageWidth, imageHeight, std::move(imageData)};
}
std::size_t payloadSizeHint(const msg::BackdropStill& m) { return 4 + 16 + 8 + 4 + m.imageData.size(); }

void writePayload(BinaryWriter& w, const msg::BackdropApplied& m) { w.writeUInt32(m.generation); }
WireResult<msg::BackdropApplied> readPayload(BinaryReader& r, Tag<msg::BackdropApplied>) {
  TAVREL_WIRE_READ(generation, r.readUInt32());
  return msg::BackdropApplied{generation};
}

void writePayload(BinaryWriter& w, const msg::BackdropUnchanged& m) { w.writeUInt32(m.generation); }
WireResult<msg::BackdropUnchanged> readPayload(BinaryReader& r, Tag<msg::BackdropUnchanged>) {
  TAVREL_WIRE_READ(generation, r.readUInt32());
  return msg::BackdropUnchanged{generation};
}

void writePayload(BinaryWriter& w, const msg::ViewerState& m) { w.writeBool(m.active); }
WireResult<msg::ViewerState> readPayload(BinaryReader& r, Tag<msg::ViewerState>) {
  TAVREL_WIRE_READ(active, r.readBool());
  return msg::ViewerState{active};
}

// The count is cut to what a u16 holds and exactly that many descriptors follow, so a longer
// list arrives cut instead of corrupting every field after the count.
void writePayload(BinaryWriter& w, const msg::DisplayList& m) {
  const std::size_t count = std::min(m.displays.size(), maxDisplayDescriptors);
  w.writeUInt16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& d = m.displays[i];
    w.writeUInt32(d.displayID);
    w.writeString(d.name);
    w.writeDouble(d.widthPoints);
    w.writeDouble(d.heightPoints);
    w.writeBool(d.isPrimary);
    w.writeBool(d.isActive);
  }
}
WireResult<msg::DisplayList> readPayload(BinaryReader& r, Tag<msg::DisplayList>) {
  TAVREL_WIRE_READ(count, r.readUInt16());
  msg::DisplayList m;
  m.displays.reserve(reservationFor(count, maxDisplayDescriptors, r.remainingByteCount(), minDescriptorBytes));
  for (std::size_t i = 0; i < count; ++i) {
    TAVREL_WIRE_READ(displayID, r.readUInt32());
    TAVREL_WIRE_READ(name, r.readString());
    TAVREL_WIRE_READ(width, r.readDouble());
    TAVREL_WIRE_READ(height, r.readDouble());
    TAVREL_WIRE_READ(isPrimary, r.readBool());
    TAVREL_WIRE_READ(isActive, r.readBool());
    m.displays.push_back({displayID, std::move(name), width, height, isPrimary, isActive});
  }
  return m;
}
std::size_t payloadSizeHint(const msg::DisplayList& m) {
  std::size_t size = 2;
  for (const auto& d : m.displays) size += minDescriptorBytes + d.name.size();
  return size;
}

void writePayload(BinaryWriter& w, const msg::SelectDisplay& m) { w.writeUInt32(m.displayID); }
WireResult<msg::SelectDisplay> readPayload(BinaryReader& r, Tag<msg::SelectDisplay>) {
  TAVREL_WIRE_READ(displayID, r.readUInt32());
  return msg::SelectDisplay{displayID};
}

void writePayload(BinaryWriter& w, const msg::ViewportMode& m) { w.writeUInt8(rawValue(m.mode)); }
WireResult<msg::ViewportMode> readPayload(BinaryReader& r, Tag<msg::ViewportMode>) {
  TAVREL_WIRE_READ(mode, r.readUInt8());
  return msg::ViewportMode{mode == 1 ? ViewportMode::workstation : ViewportMode::peep};
}

void writePayload(BinaryWriter& w, const msg::ReceiverReport& m) {
  w.writeUInt32(m.framesReceived);
  w.writeUInt32(m.framesLost);
  w.writeUInt32(m.bytesReceived);
  w.writeUInt32(m.windowMillis);
}
WireResult<msg::ReceiverReport> readPayload(BinaryReader& r, Tag<msg::ReceiverReport>) {
  TAVREL_WIRE_READ(framesReceived, r.readUInt32());
  TAVREL_WIRE_READ(framesLost, r.readUInt32());
  TAVREL_WIRE_READ(bytesReceived, r.readUInt32());
  TAVREL_WIRE_READ(windowMillis, r.readUInt32());
  return msg::ReceiverReport{framesReceived, framesLost, bytesReceived, windowMillis};
}

void writePayload(BinaryWriter& w, const msg::SetDataSaver& m) { w.writeUInt8(rawValue(m.mode)); }
WireResult<msg::SetDataSaver> readPayload(BinaryReader& r, Tag<msg::SetDataSaver>) {
  TAVREL_WIRE_READ(mode, r.readUInt8());
  return msg::SetDataSaver{fromWire<DataSaverMode>(mode)};
}

void writePayload(BinaryWriter& w, const msg::SetCurtain& m) { w.writeBool(m.enabled); }
WireResult<msg::SetCurtain> readPayload(BinaryReader& r, Tag<msg::SetCurtain>) {
  TAVREL_WIRE_READ(enabled, r.readBool());
  return msg::SetCurtain{enabled};
}

void writePayload(BinaryWriter& w, const msg::CurtainState& m) { w.writeBool(m.enabled); }
WireResult<msg::CurtainState> readPayload(BinaryReader& r, Tag<msg::CurtainState>) {
  TAVREL_WIRE_READ(enabled, r.readBool());
  return msg::CurtainState{enabled};
}

void writePayload(BinaryWriter& w, const msg::FitScreenRequest& m) {
  w.writeBool(m.enabled);
  w.writeUInt32(m.pixelWidth);
  w.writeUInt32(m.pixelHeight);
  w.writeBool(m.userInitiated);
}
WireResult<msg::FitScreenRequest> readPayload(BinaryReader& r, Tag<msg::FitScreenRequest>) {
  TAVREL_WIRE_READ(enabled, r.readBool());
  TAVREL_WIRE_READ(pixelWidth, r.readUInt32());
  TAVREL_WIRE_READ(pixelHeight, r.readUInt32());
  msg::FitScreenRequest m{enabled, pixelWidth, pixelHeight, true};
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(userInitiated, r.readBool());
    m.userInitiated = userInitiated;
  }
  return m;
}

void writePayload(BinaryWriter& w, const msg::FitScreenState& m) {
  w.writeBool(m.active);
  w.writeString(m.reason);
}
WireResult<msg::FitScreenState> readPayload(BinaryReader& r, Tag<msg::FitScreenState>) {
  TAVREL_WIRE_READ(active, r.readBool());
  TAVREL_WIRE_READ(reason, r.readString());
  return msg::FitScreenState{active, std::move(reason)};
}
std::size_t payloadSizeHint(const msg::FitScreenState& m) { return 5 + m.reason.size(); }

void writePayload(BinaryWriter& w, const msg::HostDisplayState& m) { w.writeBool(m.asleep); }
WireResult<msg::HostDisplayState> readPayload(BinaryReader& r, Tag<msg::HostDisplayState>) {
  TAVREL_WIRE_READ(asleep, r.readBool());
  return msg::HostDisplayState{asleep};
}

void writePayload(BinaryWriter& w, const msg::HostLockState& m) { w.writeBool(m.locked); }
WireResult<msg::HostLockState> readPayload(BinaryReader& r, Tag<msg::HostLockState>) {
  TAVREL_WIRE_READ(locked, r.readBool());
  return msg::HostLockState{locked};
}

}  // namespace tavrel::codec_detail
