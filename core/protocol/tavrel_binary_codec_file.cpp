// Payloads of the file, clipboard, session-log, link-probe and file-lane messages.

#include <limits>

#include "core/protocol/tavrel_binary_codec_payloads.h"

namespace tavrel::codec_detail {
namespace {

constexpr std::size_t maxSessionLogHoldings = std::numeric_limits<std::uint16_t>::max();
// A received holdings list gets room for at most this many up front.
constexpr std::size_t sessionLogHoldingsReserveCap = 256;
constexpr std::size_t minHoldingBytes = 4 + 8;

void writePiece(BinaryWriter& w, const SessionLogPiece& piece) {
  w.writeUInt8(piece.encoding ? rawValue(*piece.encoding) : SessionLogPiece::absentEncodingByte);
  w.writeUInt64(piece.appendAt);
  w.writeUInt64(piece.resultBytes);
  w.writeData(piece.resultSHA256);
}

WireResult<SessionLogPiece> readPiece(BinaryReader& r) {
  TAVREL_WIRE_READ(encoding, r.readUInt8());
  TAVREL_WIRE_READ(appendAt, r.readUInt64());
  TAVREL_WIRE_READ(resultBytes, r.readUInt64());
  TAVREL_WIRE_READ(resultSHA256, r.readData());
  std::optional<SessionLogPiece::Encoding> known;
  if (encoding == rawValue(SessionLogPiece::Encoding::plain)) known = SessionLogPiece::Encoding::plain;
  if (encoding == rawValue(SessionLogPiece::Encoding::lzfse)) known = SessionLogPiece::Encoding::lzfse;
  return SessionLogPiece{known, appendAt, resultBytes, std::move(resultSHA256)};
}

}  // namespace

void writePayload(BinaryWriter& w, const msg::ClipboardText& m) { w.writeString(m.text); }
WireResult<msg::ClipboardText> readPayload(BinaryReader& r, Tag<msg::ClipboardText>) {
  TAVREL_WIRE_READ(text, r.readString());
  return msg::ClipboardText{std::move(text)};
}
std::size_t payloadSizeHint(const msg::ClipboardText& m) { return 4 + m.text.size(); }

void writePayload(BinaryWriter& w, const msg::FileOffer& m) {
  w.writeUuid(m.transferID);
  w.writeString(m.fileName);
  w.writeUInt64(m.totalBytes);
  w.writeString(m.typeIdentifier.value_or(""));
  w.writeUInt8(rawValue(m.purpose));
  if (m.piece) writePiece(w, *m.piece);
}
WireResult<msg::FileOffer> readPayload(BinaryReader& r, Tag<msg::FileOffer>) {
  TAVREL_WIRE_READ(transferID, r.readUuid());
  TAVREL_WIRE_READ(fileName, r.readString());
  TAVREL_WIRE_READ(totalBytes, r.readUInt64());
  TAVREL_WIRE_READ(typeIdentifier, r.readString());
  msg::FileOffer m{transferID, std::move(fileName), totalBytes, std::nullopt, FileOfferPurpose::userFile,
                   std::nullopt};
  if (!typeIdentifier.empty()) m.typeIdentifier = std::move(typeIdentifier);
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(purpose, r.readUInt8());
    m.purpose = fromWire<FileOfferPurpose>(purpose);
  }
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(piece, readPiece(r));
    m.piece = std::move(piece);
  }
  return m;
}
std::size_t payloadSizeHint(const msg::FileOffer& m) {
  return 20 + 4 + m.fileName.size() + 8 + 4 + m.typeIdentifier.value_or("").size() + 1 +
         (m.piece ? 21 + m.piece->resultSHA256.size() : 0);
}

void writePayload(BinaryWriter& w, const msg::FileChunk& m) {
  w.writeUuid(m.transferID);
  w.writeUInt64(m.offset);
  w.writeData(m.bytes);
}
WireResult<msg::FileChunk> readPayload(BinaryReader& r, Tag<msg::FileChunk>) {
  TAVREL_WIRE_READ(transferID, r.readUuid());
  TAVREL_WIRE_READ(offset, r.readUInt64());
  TAVREL_WIRE_READ(bytes, r.readData());
  return msg::FileChunk{transferID, offset, std::move(bytes)};
}
std::size_t payloadSizeHint(const msg::FileChunk& m) { return 20 + 8 + 4 + m.bytes.size(); }

void writePayload(BinaryWriter& w, const msg::FileEnd& m) {
  w.writeUuid(m.transferID);
  w.writeData(m.sha256);
}
WireResult<msg::FileEnd> readPayload(BinaryReader& r, Tag<msg::FileEnd>) {
  TAVREL_WIRE_READ(transferID, r.readUuid());
  TAVREL_WIRE_READ(sha256, r.readData());
  return msg::FileEnd{transferID, std::move(sha256)};
}
std::size_t payloadSizeHint(const msg::FileEnd& m) { return 24 + m.sha256.size(); }

void writePayload(BinaryWriter& w, const msg::FileStatus& m) {
  w.writeUuid(m.transferID);
  w.writeUInt8(rawValue(m.state));
  w.writeUInt64(m.bytesReceived);
  w.writeString(m.message);
}
WireResult<msg::FileStatus> readPayload(BinaryReader& r, Tag<msg::FileStatus>) {
  TAVREL_WIRE_READ(transferID, r.readUuid());
  TAVREL_WIRE_READ(state, r.readUInt8());
  TAVREL_WIRE_READ(bytesReceived, r.readUInt64());
  TAVREL_WIRE_READ(message, r.readString());
  return msg::FileStatus{transferID, fromWire<FileTransferState>(state), bytesReceived, std::move(message)};
}
std::size_t payloadSizeHint(const msg::FileStatus& m) { return 20 + 1 + 8 + 4 + m.message.size(); }

void writePayload(BinaryWriter& w, const msg::LinkProbe& m) {
  w.writeUInt32(m.sequence);
  w.writeUInt32(m.hostMillis);
}
WireResult<msg::LinkProbe> readPayload(BinaryReader& r, Tag<msg::LinkProbe>) {
  TAVREL_WIRE_READ(sequence, r.readUInt32());
  TAVREL_WIRE_READ(hostMillis, r.readUInt32());
  return msg::LinkProbe{sequence, hostMillis};
}

void writePayload(BinaryWriter& w, const msg::SetLinkProbe& m) { w.writeBool(m.enabled); }
WireResult<msg::SetLinkProbe> readPayload(BinaryReader& r, Tag<msg::SetLinkProbe>) {
  TAVREL_WIRE_READ(enabled, r.readBool());
  return msg::SetLinkProbe{enabled};
}

// Without a list the message is its type byte alone; an empty list still has its count.
void writePayload(BinaryWriter& w, const msg::RequestSessionLogs& m) {
  if (!m.have) return;
  const std::size_t count = std::min(m.have->size(), maxSessionLogHoldings);
  w.writeUInt16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    w.writeString((*m.have)[i].name);
    w.writeUInt64((*m.have)[i].bytes);
  }
}
WireResult<msg::RequestSessionLogs> readPayload(BinaryReader& r, Tag<msg::RequestSessionLogs>) {
  msg::RequestSessionLogs m;
  if (r.remainingByteCount() < 1) return m;
  TAVREL_WIRE_READ(count, r.readUInt16());
  std::vector<SessionLogHolding> have;
  have.reserve(reservationFor(count, sessionLogHoldingsReserveCap, r.remainingByteCount(), minHoldingBytes));
  for (std::size_t i = 0; i < count; ++i) {
    TAVREL_WIRE_READ(name, r.readString());
    TAVREL_WIRE_READ(bytes, r.readUInt64());
    have.push_back({std::move(name), bytes});
  }
  m.have = std::move(have);
  return m;
}
std::size_t payloadSizeHint(const msg::RequestSessionLogs& m) {
  if (!m.have) return 0;
  std::size_t size = 2;
  const std::size_t count = std::min(m.have->size(), maxSessionLogHoldings);
  for (std::size_t i = 0; i < count; ++i) size += minHoldingBytes + (*m.have)[i].name.size();
  return size;
}

void writePayload(BinaryWriter& w, const msg::FileLaneGrant& m) {
  w.writeUInt16(m.port);
  w.writeData(m.token);
}
WireResult<msg::FileLaneGrant> readPayload(BinaryReader& r, Tag<msg::FileLaneGrant>) {
  TAVREL_WIRE_READ(port, r.readUInt16());
  TAVREL_WIRE_READ(token, r.readData());
  return msg::FileLaneGrant{port, std::move(token)};
}
std::size_t payloadSizeHint(const msg::FileLaneGrant& m) { return 6 + m.token.size(); }

}  // namespace tavrel::codec_detail
