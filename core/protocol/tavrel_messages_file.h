#pragma once

// Files and text between host and client: offers, chunks, ends and status, clipboard text,
// the LAN file lane, session-log pieces, the diagnostics log and the link probe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/uuid.h"
#include "core/models/session_log_piece.h"
#include "core/models/tavrel_message_enums.h"
#include "core/protocol/tavrel_message_type.h"

namespace tavrel::msg {

struct ClipboardText {
  static constexpr auto kType = TavrelMessageType::clipboardText;
  std::string text;
  bool operator==(const ClipboardText&) const = default;
};

struct FileOffer {
  static constexpr auto kType = TavrelMessageType::fileOffer;
  Uuid transferID;
  std::string fileName;
  std::uint64_t totalBytes = 0;
  std::optional<std::string> typeIdentifier;
  FileOfferPurpose purpose = FileOfferPurpose::userFile;
  std::optional<SessionLogPiece> piece;
  bool operator==(const FileOffer&) const = default;
};

struct FileChunk {
  static constexpr auto kType = TavrelMessageType::fileChunk;
  Uuid transferID;
  std::uint64_t offset = 0;
  Bytes bytes;
  bool operator==(const FileChunk&) const = default;
};

struct FileEnd {
  static constexpr auto kType = TavrelMessageType::fileEnd;
  Uuid transferID;
  Bytes sha256;  // empty: the send was abandoned
  bool operator==(const FileEnd&) const = default;
};

struct FileStatus {
  static constexpr auto kType = TavrelMessageType::fileStatus;
  Uuid transferID;
  FileTransferState state = FileTransferState::failed;
  std::uint64_t bytesReceived = 0;
  std::string message;
  bool operator==(const FileStatus&) const = default;
};

struct LinkProbe {
  static constexpr auto kType = TavrelMessageType::linkProbe;
  std::uint32_t sequence = 0;
  std::uint32_t hostMillis = 0;
  bool operator==(const LinkProbe&) const = default;
};

struct SetLinkProbe {
  static constexpr auto kType = TavrelMessageType::setLinkProbe;
  bool enabled = false;
  bool operator==(const SetLinkProbe&) const = default;
};

struct RequestSelectedFiles {
  static constexpr auto kType = TavrelMessageType::requestSelectedFiles;
  bool operator==(const RequestSelectedFiles&) const = default;
};

struct RequestDiagnosticsLog {
  static constexpr auto kType = TavrelMessageType::requestDiagnosticsLog;
  bool operator==(const RequestDiagnosticsLog&) const = default;
};

struct RequestSessionLogs {
  static constexpr auto kType = TavrelMessageType::requestSessionLogs;
  std::optional<std::vector<SessionLogHolding>> have;
  bool operator==(const RequestSessionLogs&) const = default;
};

struct FileLaneRequest {
  static constexpr auto kType = TavrelMessageType::fileLaneRequest;
  bool operator==(const FileLaneRequest&) const = default;
};

struct FileLaneGrant {
  static constexpr auto kType = TavrelMessageType::fileLaneGrant;
  std::uint16_t port = 0;
  Bytes token;
  bool operator==(const FileLaneGrant&) const = default;
};

}  // namespace tavrel::msg
