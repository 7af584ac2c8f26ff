// Payloads of the desk wrapper and of the desk and added-display requests and answers.

#include <limits>

#include "core/protocol/tavrel_binary_codec_payloads.h"

namespace tavrel::codec_detail {
namespace {

constexpr std::size_t maxListCount = std::numeric_limits<std::uint16_t>::max();
// Lists a layout announces get room for at most this many elements up front.
constexpr std::size_t deskListReserveCap = 64;
constexpr std::size_t minPlacementBytes = 4 + 8 + 8;
constexpr std::size_t minDisplayEntryBytes = 4 + 4 + 32 + 4 + 4 + 1 + 2 + 1;

constexpr std::uint8_t useAsDisplayBit = 0x01;
constexpr std::uint8_t placeBit = 0x02;

}  // namespace

void writePayload(BinaryWriter& w, const msg::DeskScoped& m) {
  if (!m.message) wirePreconditionFailure("deskScoped without a message");
  w.writeUInt16(m.desk);
  writeMessage(w, *m.message);
}
// The wrapped message runs to the end of the input, so its trailing optional fields follow
// the usual rules. A desk wrapper never wraps another one.
WireResult<msg::DeskScoped> readPayload(BinaryReader& r, Tag<msg::DeskScoped>) {
  TAVREL_WIRE_READ(desk, r.readUInt16());
  const ByteBuffer rest = r.readRemainingNoCopy();
  if (rest.empty() || rest[0] == rawValue(TavrelMessageType::deskScoped)) {
    return std::unexpected(TavrelProtocolError::invalidMessageType());
  }
  TAVREL_WIRE_READ(inner, decodeMessage(rest));
  return msg::DeskScoped::wrap(desk, std::move(inner));
}
std::size_t payloadSizeHint(const msg::DeskScoped& m) { return 2 + (m.message ? messageSizeHint(*m.message) : 0); }

void writePayload(BinaryWriter& w, const msg::AddDisplay& m) {
  const auto& request = m.request;
  w.writeUInt32(request.requestID);
  w.writeUInt16(request.number);
  w.writeDouble(request.pointsWidth);
  w.writeDouble(request.pointsHeight);
  w.writeUInt8(request.scale);
  w.writeUInt8((request.useAsDisplay ? useAsDisplayBit : 0) | (request.place ? placeBit : 0));
  if (request.place) {
    w.writeDouble(request.place->x);
    w.writeDouble(request.place->y);
  }
}
WireResult<msg::AddDisplay> readPayload(BinaryReader& r, Tag<msg::AddDisplay>) {
  TAVREL_WIRE_READ(requestID, r.readUInt32());
  TAVREL_WIRE_READ(number, r.readUInt16());
  TAVREL_WIRE_READ(width, r.readDouble());
  TAVREL_WIRE_READ(height, r.readDouble());
  TAVREL_WIRE_READ(scale, r.readUInt8());
  TAVREL_WIRE_READ(flags, r.readUInt8());
  msg::AddDisplay m{{requestID, number, width, height, scale, (flags & useAsDisplayBit) != 0, std::nullopt}};
  if (flags & placeBit) {
    TAVREL_WIRE_READ(x, r.readDouble());
    TAVREL_WIRE_READ(y, r.readDouble());
    m.request.place = AddDisplayRequest::Place{x, y};
  }
  return m;
}

void writePayload(BinaryWriter& w, const msg::RemoveDisplay& m) { w.writeUInt16(m.number); }
WireResult<msg::RemoveDisplay> readPayload(BinaryReader& r, Tag<msg::RemoveDisplay>) {
  TAVREL_WIRE_READ(number, r.readUInt16());
  return msg::RemoveDisplay{number};
}

void writePayload(BinaryWriter& w, const msg::ReshapeDisplay& m) {
  w.writeUInt16(m.number);
  w.writeDouble(m.pointsWidth);
  w.writeDouble(m.pointsHeight);
}
WireResult<msg::ReshapeDisplay> readPayload(BinaryReader& r, Tag<msg::ReshapeDisplay>) {
  TAVREL_WIRE_READ(number, r.readUInt16());
  TAVREL_WIRE_READ(width, r.readDouble());
  TAVREL_WIRE_READ(height, r.readDouble());
  return msg::ReshapeDisplay{number, width, height};
}

void writePayload(BinaryWriter& w, const msg::ArrangeDisplays& m) {
  const std::size_t count = std::min(m.placements.size(), maxListCount);
  w.writeUInt16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& p = m.placements[i];
    w.writeUInt32(p.displayID);
    w.writeDouble(p.x);
    w.writeDouble(p.y);
  }
  w.writeUInt32(m.mainDisplayID);
}
WireResult<msg::ArrangeDisplays> readPayload(BinaryReader& r, Tag<msg::ArrangeDisplays>) {
  TAVREL_WIRE_READ(count, r.readUInt16());
  msg::ArrangeDisplays m;
  m.placements.reserve(reservationFor(count, deskListReserveCap, r.remainingByteCount(), minPlacementBytes));
  for (std::size_t i = 0; i < count; ++i) {
    TAVREL_WIRE_READ(displayID, r.readUInt32());
    TAVREL_WIRE_READ(x, r.readDouble());
    TAVREL_WIRE_READ(y, r.readDouble());
    m.placements.push_back({displayID, x, y});
  }
  TAVREL_WIRE_READ(mainDisplayID, r.readUInt32());
  m.mainDisplayID = mainDisplayID;
  return m;
}
std::size_t payloadSizeHint(const msg::ArrangeDisplays& m) { return 6 + minPlacementBytes * m.placements.size(); }

void writePayload(BinaryWriter& w, const msg::MacDisplays& m) {
  const std::size_t count = std::min(m.displays.size(), maxListCount);
  w.writeUInt16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& e = m.displays[i];
    w.writeUInt32(e.displayID);
    w.writeString(e.name);
    w.writeDouble(e.x);
    w.writeDouble(e.y);
    w.writeDouble(e.width);
    w.writeDouble(e.height);
    w.writeUInt32(e.pixelWidth);
    w.writeUInt32(e.pixelHeight);
    w.writeUInt8(e.kindRaw);
    w.writeUInt16(e.number);
    w.writeUInt8(e.flags);
  }
  if (m.macsOwnShape) {
    w.writeDouble(m.macsOwnShape->width);
    w.writeDouble(m.macsOwnShape->height);
  }
}
WireResult<msg::MacDisplays> readPayload(BinaryReader& r, Tag<msg::MacDisplays>) {
  TAVREL_WIRE_READ(count, r.readUInt16());
  msg::MacDisplays m;
  m.displays.reserve(reservationFor(count, deskListReserveCap, r.remainingByteCount(), minDisplayEntryBytes));
  for (std::size_t i = 0; i < count; ++i) {
    TAVREL_WIRE_READ(displayID, r.readUInt32());
    TAVREL_WIRE_READ(name, r.readString());
    TAVREL_WIRE_READ(x, r.readDouble());
    TAVREL_WIRE_READ(y, r.readDouble());
    TAVREL_WIRE_READ(width, r.readDouble());
    TAVREL_WIRE_READ(height, r.readDouble());
    TAVREL_WIRE_READ(pixelWidth, r.readUInt32());
    TAVREL_WIRE_READ(pixelHeight, r.readUInt32());
    TAVREL_WIRE_READ(kindRaw, r.readUInt8());
    TAVREL_WIRE_READ(number, r.readUInt16());
    TAVREL_WIRE_READ(flags, r.readUInt8());
    m.displays.push_back(
        {displayID, std::move(name), x, y, width, height, pixelWidth, pixelHeight, kindRaw, number, flags});
  }
  // A shape under one point (or NaN) is no shape.
  if (r.remainingByteCount() >= 16) {
    TAVREL_WIRE_READ(width, r.readDouble());
    TAVREL_WIRE_READ(height, r.readDouble());
    if (width >= 1 && height >= 1) m.macsOwnShape = Size{width, height};
  }
  return m;
}
std::size_t payloadSizeHint(const msg::MacDisplays& m) {
  std::size_t size = 2 + 16;
  for (const auto& e : m.displays) size += minDisplayEntryBytes + e.name.size();
  return size;
}

void writePayload(BinaryWriter& w, const msg::DisplayAnswer& m) {
  const auto& a = m.answer;
  w.writeUInt32(a.requestID);
  w.writeUInt16(a.number);
  w.writeUInt32(a.displayID);
  w.writeBool(a.accepted);
  w.writeString(a.reason);
}
WireResult<msg::DisplayAnswer> readPayload(BinaryReader& r, Tag<msg::DisplayAnswer>) {
  TAVREL_WIRE_READ(requestID, r.readUInt32());
  TAVREL_WIRE_READ(number, r.readUInt16());
  TAVREL_WIRE_READ(displayID, r.readUInt32());
  TAVREL_WIRE_READ(accepted, r.readBool());
  TAVREL_WIRE_READ(reason, r.readString());
  return msg::DisplayAnswer{{requestID, number, displayID, accepted, std::move(reason)}};
}
std::size_t payloadSizeHint(const msg::DisplayAnswer& m) { return 15 + m.answer.reason.size(); }

void writePayload(BinaryWriter& w, const msg::OpenDesk& m) {
  const auto& d = m.request;
  w.writeUInt16(d.desk);
  w.writeUInt32(d.displayID);
  w.writeInt32(d.nativeWidth);
  w.writeInt32(d.nativeHeight);
  w.writeDouble(d.pointsWidth);
  w.writeDouble(d.pointsHeight);
  w.writeDouble(d.nativeScale);
  w.writeUInt8(d.viewportModeRaw);
}
WireResult<msg::OpenDesk> readPayload(BinaryReader& r, Tag<msg::OpenDesk>) {
  TAVREL_WIRE_READ(desk, r.readUInt16());
  TAVREL_WIRE_READ(displayID, r.readUInt32());
  TAVREL_WIRE_READ(nativeWidth, r.readInt32());
  TAVREL_WIRE_READ(nativeHeight, r.readInt32());
  TAVREL_WIRE_READ(pointsWidth, r.readDouble());
  TAVREL_WIRE_READ(pointsHeight, r.readDouble());
  TAVREL_WIRE_READ(nativeScale, r.readDouble());
  TAVREL_WIRE_READ(viewportModeRaw, r.readUInt8());
  return msg::OpenDesk{
      {desk, displayID, nativeWidth, nativeHeight, pointsWidth, pointsHeight, nativeScale, viewportModeRaw}};
}

void writePayload(BinaryWriter& w, const msg::CloseDesk& m) { w.writeUInt16(m.desk); }
WireResult<msg::CloseDesk> readPayload(BinaryReader& r, Tag<msg::CloseDesk>) {
  TAVREL_WIRE_READ(desk, r.readUInt16());
  return msg::CloseDesk{desk};
}

void writePayload(BinaryWriter& w, const msg::DeskState& m) {
  const auto& a = m.answer;
  w.writeUInt16(a.desk);
  w.writeBool(a.active);
  w.writeUInt32(a.displayID);
  w.writeString(a.reason);
}
WireResult<msg::DeskState> readPayload(BinaryReader& r, Tag<msg::DeskState>) {
  TAVREL_WIRE_READ(desk, r.readUInt16());
  TAVREL_WIRE_READ(active, r.readBool());
  TAVREL_WIRE_READ(displayID, r.readUInt32());
  TAVREL_WIRE_READ(reason, r.readString());
  return msg::DeskState{{desk, active, displayID, std::move(reason)}};
}
std::size_t payloadSizeHint(const msg::DeskState& m) { return 11 + m.answer.reason.size(); }

}  // namespace tavrel::codec_detail
