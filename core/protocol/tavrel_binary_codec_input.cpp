// Payloads of the input messages. Several trailing fields may be missing from an older or
// smaller sender; the readers fill in the defaults.

#include <cmath>

#include "core/protocol/tavrel_binary_codec_payloads.h"

namespace tavrel::codec_detail {
namespace {

// Pressure travels as one byte: 0 for anything not above 0 (NaN included), otherwise the
// fraction of 255, rounded half away from zero.
std::uint8_t pressureToWire(double pressure) {
  if (!(pressure > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(255.0, std::round(std::min(pressure, 1.0) * 255.0)));
}

}  // namespace

void writePayload(BinaryWriter& w, const msg::PointerEvent& m) {
  w.writeUInt8(rawValue(m.phase));
  w.writeDouble(m.x);
  w.writeDouble(m.y);
  if (m.sequence != 0) w.writeUInt32(m.sequence);
}
WireResult<msg::PointerEvent> readPayload(BinaryReader& r, Tag<msg::PointerEvent>) {
  TAVREL_WIRE_READ(phaseByte, r.readUInt8());
  const auto phase = fromRawValue<PointerPhase>(phaseByte);
  if (!phase) return std::unexpected(TavrelProtocolError::invalidPointerPhase());
  TAVREL_WIRE_READ(x, r.readDouble());
  TAVREL_WIRE_READ(y, r.readDouble());
  msg::PointerEvent m{*phase, x, y, 0};
  if (r.remainingByteCount() >= 4) {
    TAVREL_WIRE_READ(sequence, r.readUInt32());
    m.sequence = sequence;
  }
  return m;
}

void writePayload(BinaryWriter& w, const msg::PasteText& m) { w.writeString(m.text); }
WireResult<msg::PasteText> readPayload(BinaryReader& r, Tag<msg::PasteText>) {
  TAVREL_WIRE_READ(text, r.readString());
  return msg::PasteText{std::move(text)};
}
std::size_t payloadSizeHint(const msg::PasteText& m) { return 4 + m.text.size(); }

void writePayload(BinaryWriter& w, const msg::TypeText& m) { w.writeString(m.text); }
WireResult<msg::TypeText> readPayload(BinaryReader& r, Tag<msg::TypeText>) {
  TAVREL_WIRE_READ(text, r.readString());
  return msg::TypeText{std::move(text)};
}
std::size_t payloadSizeHint(const msg::TypeText& m) { return 4 + m.text.size(); }

void writePayload(BinaryWriter& w, const msg::PasteImage& m) { w.writeData(m.image); }
WireResult<msg::PasteImage> readPayload(BinaryReader& r, Tag<msg::PasteImage>) {
  TAVREL_WIRE_READ(image, r.readData());
  return msg::PasteImage{std::move(image)};
}
std::size_t payloadSizeHint(const msg::PasteImage& m) { return 4 + m.image.size(); }

void writePayload(BinaryWriter& w, const msg::KeyEvent& m) { w.writeUInt8(rawValue(m.key)); }
WireResult<msg::KeyEvent> readPayload(BinaryReader& r, Tag<msg::KeyEvent>) {
  TAVREL_WIRE_READ(keyByte, r.readUInt8());
  const auto key = fromRawValue<TavrelKey>(keyByte);
  if (!key) return std::unexpected(TavrelProtocolError::invalidMessageType());
  return msg::KeyEvent{*key};
}

void writePayload(BinaryWriter& w, const msg::ScrollEvent& m) {
  w.writeDouble(m.deltaX);
  w.writeDouble(m.deltaY);
  w.writeDouble(m.x);
  w.writeDouble(m.y);
  w.writeUInt8(rawValue(m.phase));
  w.writeUInt8(rawValue(m.momentum));
  w.writeBool(m.precise);
  w.writeUInt32(m.clientMillis);
}
WireResult<msg::ScrollEvent> readPayload(BinaryReader& r, Tag<msg::ScrollEvent>) {
  TAVREL_WIRE_READ(deltaX, r.readDouble());
  TAVREL_WIRE_READ(deltaY, r.readDouble());
  TAVREL_WIRE_READ(x, r.readDouble());
  TAVREL_WIRE_READ(y, r.readDouble());
  TAVREL_WIRE_READ(phaseByte, r.readUInt8());
  const auto phase = fromRawValue<ScrollGesturePhase>(phaseByte);
  if (!phase) return std::unexpected(TavrelProtocolError::invalidMessageType());
  msg::ScrollEvent m{deltaX, deltaY, x, y, *phase, ScrollMomentumPhase::none, false, 0};
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(momentum, r.readUInt8());
    m.momentum = fromWire<ScrollMomentumPhase>(momentum);
  }
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(precise, r.readBool());
    m.precise = precise;
  }
  if (r.remainingByteCount() >= 4) {
    TAVREL_WIRE_READ(clientMillis, r.readUInt32());
    m.clientMillis = clientMillis;
  }
  return m;
}

void writePayload(BinaryWriter& w, const msg::HidKeyEvent& m) {
  w.writeBool(m.isDown);
  w.writeUInt16(m.keyCode);
  w.writeUInt64(m.modifiers);
}
WireResult<msg::HidKeyEvent> readPayload(BinaryReader& r, Tag<msg::HidKeyEvent>) {
  TAVREL_WIRE_READ(isDown, r.readBool());
  TAVREL_WIRE_READ(keyCode, r.readUInt16());
  TAVREL_WIRE_READ(modifiers, r.readUInt64());
  return msg::HidKeyEvent{isDown, keyCode, modifiers};
}

void writePayload(BinaryWriter& w, const msg::PointerRelative& m) {
  w.writeDouble(m.deltaX);
  w.writeDouble(m.deltaY);
  w.writeUInt8(m.buttons);
  w.writeUInt8(m.clickCount);
  w.writeUInt8(pressureToWire(m.pressure));
  if (m.sequence != 0) w.writeUInt32(m.sequence);
}
WireResult<msg::PointerRelative> readPayload(BinaryReader& r, Tag<msg::PointerRelative>) {
  TAVREL_WIRE_READ(deltaX, r.readDouble());
  TAVREL_WIRE_READ(deltaY, r.readDouble());
  TAVREL_WIRE_READ(buttons, r.readUInt8());
  msg::PointerRelative m{deltaX, deltaY, buttons, 0, 0.0, 0};
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(clickCount, r.readUInt8());
    m.clickCount = clickCount;
  }
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(pressure, r.readUInt8());
    m.pressure = pressure / 255.0;
  }
  if (r.remainingByteCount() >= 4) {
    TAVREL_WIRE_READ(sequence, r.readUInt32());
    m.sequence = sequence;
  }
  return m;
}

void writePayload(BinaryWriter& w, const msg::GestureEvent& m) {
  w.writeUInt8(rawValue(m.kind));
  w.writeDouble(m.magnitude);
  w.writeUInt8(rawValue(m.phase));
}
WireResult<msg::GestureEvent> readPayload(BinaryReader& r, Tag<msg::GestureEvent>) {
  TAVREL_WIRE_READ(kind, r.readUInt8());
  TAVREL_WIRE_READ(magnitude, r.readDouble());
  TAVREL_WIRE_READ(phase, r.readUInt8());
  return msg::GestureEvent{fromWire<GestureKind>(kind), magnitude,
                           fromRawValue<ScrollGesturePhase>(phase).value_or(ScrollGesturePhase::changed)};
}

void writePayload(BinaryWriter& w, const msg::MediaKeyEvent& m) {
  w.writeUInt16(m.key);
  w.writeBool(m.isDown);
  w.writeUInt64(m.modifiers);
}
WireResult<msg::MediaKeyEvent> readPayload(BinaryReader& r, Tag<msg::MediaKeyEvent>) {
  TAVREL_WIRE_READ(key, r.readUInt16());
  TAVREL_WIRE_READ(isDown, r.readBool());
  TAVREL_WIRE_READ(modifiers, r.readUInt64());
  return msg::MediaKeyEvent{key, isDown, modifiers};
}

void writePayload(BinaryWriter& w, const msg::TextInputFocus& m) { w.writeBool(m.focused); }
WireResult<msg::TextInputFocus> readPayload(BinaryReader& r, Tag<msg::TextInputFocus>) {
  TAVREL_WIRE_READ(focused, r.readBool());
  return msg::TextInputFocus{focused};
}

void writePayload(BinaryWriter& w, const msg::SetLocalCursor& m) { w.writeBool(m.enabled); }
WireResult<msg::SetLocalCursor> readPayload(BinaryReader& r, Tag<msg::SetLocalCursor>) {
  TAVREL_WIRE_READ(enabled, r.readBool());
  return msg::SetLocalCursor{enabled};
}

void writePayload(BinaryWriter& w, const msg::LocalCursorState& m) {
  w.writeBool(m.drawLocally);
  w.writeBool(m.visible);
}
WireResult<msg::LocalCursorState> readPayload(BinaryReader& r, Tag<msg::LocalCursorState>) {
  TAVREL_WIRE_READ(drawLocally, r.readBool());
  msg::LocalCursorState m{drawLocally, true};
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(visible, r.readBool());
    m.visible = visible;
  }
  return m;
}

void writePayload(BinaryWriter& w, const msg::CursorPosition& m) {
  w.writeDouble(m.x);
  w.writeDouble(m.y);
  w.writeUInt32(m.ackSequence);
}
WireResult<msg::CursorPosition> readPayload(BinaryReader& r, Tag<msg::CursorPosition>) {
  TAVREL_WIRE_READ(x, r.readDouble());
  TAVREL_WIRE_READ(y, r.readDouble());
  TAVREL_WIRE_READ(ackSequence, r.readUInt32());
  return msg::CursorPosition{x, y, ackSequence};
}

}  // namespace tavrel::codec_detail
