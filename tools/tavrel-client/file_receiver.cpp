#include "tools/tavrel-client/file_receiver.h"

#include "core/protocol/tavrel_constants.h"

#include <cstdio>

namespace tavrel {

namespace {

std::string hex(ByteView bytes) {
  std::string out;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// Only a plain name lands in the folder: no separators, no "." or "..".
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

FileReceiver::FileReceiver(SocketFactory& sockets, Executor& executor, std::shared_ptr<TavrelClient> client,
                           std::string host, std::optional<std::filesystem::path> folder,
                           std::function<void(const std::string&)> report)
    : sockets_(sockets),
      executor_(executor),
      client_(std::move(client)),
      host_(std::move(host)),
      folder_(std::move(folder)),
      report_(std::move(report)) {}

FileReceiver::~FileReceiver() { cancel(); }

void FileReceiver::cancel() {
  if (lane_) lane_->close();
  lane_.reset();
}

void FileReceiver::armed() { client_->send(msg::FileLaneRequest{}); }

bool FileReceiver::handle(const TavrelMessage& message) {
  if (const auto* grant = message.getIf<msg::FileLaneGrant>()) {
    dialLane(*grant);
  } else if (const auto* offer = message.getIf<msg::FileOffer>()) {
    offered(*offer);
  } else if (const auto* piece = message.getIf<msg::FileChunk>()) {
    chunk(*piece);
  } else if (const auto* end = message.getIf<msg::FileEnd>()) {
    ended(*end);
  } else if (const auto* status = message.getIf<msg::FileStatus>()) {
    if (status->transferID == TavrelConstants::noTransferID) {
      report_("file refused: " + status->message);
    } else if (sendStatus_) {
      sendStatus_(*status);
    }
  } else {
    return false;
  }
  return true;
}

void FileReceiver::dialLane(const msg::FileLaneGrant& grant) {
  if (grant.port == 0) {
    report_("file lane refused");
    return;
  }
  const auto session = client_->lanSession();
  if (!session || lane_) return;
  FileLaneClient::Events events;
  events.onAccepted = [this] {
    report_("file lane open");
    if (asksForSelectedFiles_) client_->send(msg::RequestSelectedFiles{});
    if (laneOpened_) laneOpened_();
  };
  events.onMessage = [this](const TavrelMessage& message) { handle(message); };
  events.onClosed = [this](const std::string& reason) { report_("file lane closed: " + reason); };
  auto dialled = FileLaneClient::dial(sockets_, executor_, NetEndpoint{host_, grant.port}, grant.token, *session,
                                      std::move(events));
  if (!dialled) {
    report_("file lane not dialled");
    return;
  }
  lane_ = std::move(*dialled);
}

void FileReceiver::offered(const msg::FileOffer& offer) {
  const bool mirror = offer.purpose == FileOfferPurpose::clipboardMirror;
  if (incoming_ || !isPlainName(offer.fileName)) {
    status(offer.transferID, FileTransferState::rejected, 0, "This device takes one plainly named file at a time");
    return;
  }
  if (!mirror && !folder_) {
    status(offer.transferID, FileTransferState::rejected, 0, "This device takes no files");
    return;
  }
  Incoming incoming;
  incoming.transfer = offer.transferID;
  incoming.name = offer.fileName;
  incoming.total = offer.totalBytes;
  incoming.mirror = mirror;
  if (!mirror) {
    incoming.out = std::ofstream(*folder_ / offer.fileName, std::ios::binary | std::ios::trunc);
    if (!incoming.out) {
      status(offer.transferID, FileTransferState::rejected, 0, "This device cannot write the file");
      return;
    }
  }
  incoming_ = std::move(incoming);
  report_("file offered " + offer.fileName + " bytes=" + std::to_string(offer.totalBytes));
  status(offer.transferID, FileTransferState::accepted, 0);
  std::vector<TavrelMessage> early = std::move(early_);
  early_.clear();
  earlyBytes_ = 0;
  for (const auto& message : early) handle(message);
}

void FileReceiver::chunk(const msg::FileChunk& piece) {
  if (!incoming_) {
    if (earlyBytes_ + piece.bytes.size() <= kEarlyBytesCap) {
      earlyBytes_ += piece.bytes.size();
      early_.emplace_back(piece);
    }
    return;
  }
  if (piece.transferID != incoming_->transfer) return;
  Incoming& in = *incoming_;
  if (piece.offset != in.received || piece.bytes.size() > in.total - in.received) {
    fail("chunk at " + std::to_string(piece.offset) + " while " + std::to_string(in.received) + " were received");
    return;
  }
  if (in.mirror) {
    in.text.append(piece.bytes.begin(), piece.bytes.end());
  } else {
    in.out.write(reinterpret_cast<const char*>(piece.bytes.data()), static_cast<std::streamsize>(piece.bytes.size()));
  }
  in.digest.update(piece.bytes);
  in.received += piece.bytes.size();
  if (in.received - in.confirmed >= kConfirmEveryBytes) {
    in.confirmed = in.received;
    status(in.transfer, FileTransferState::receiving, in.received);
  }
}

void FileReceiver::ended(const msg::FileEnd& end) {
  if (!incoming_) {
    early_.emplace_back(end);
    return;
  }
  if (end.transferID != incoming_->transfer) return;
  Incoming in = std::move(*incoming_);
  incoming_.reset();
  in.out.close();
  if (end.sha256.empty()) {
    report_("file abandoned " + in.name + " after " + std::to_string(in.received) + " bytes");
    return;
  }
  const auto digest = in.digest.finish();
  const bool matches = in.received == in.total && Bytes(digest.begin(), digest.end()) == end.sha256 &&
                       (in.mirror || in.out);
  if (in.mirror) {
    report_("clipboard mirrored bytes=" + std::to_string(in.received) +
            (matches ? " (digest matches): " : " (digest differs): ") + in.text);
    status(in.transfer, matches ? FileTransferState::completed : FileTransferState::failed, in.received);
    return;
  }
  report_("file received " + in.name + " bytes=" + std::to_string(in.received) + " sha256=" + hex(digest) +
          (matches ? " (digest matches)" : " (digest differs)"));
  status(in.transfer, matches ? FileTransferState::completed : FileTransferState::failed, in.received);
}

void FileReceiver::fail(const std::string& why) {
  Incoming in = std::move(*incoming_);
  incoming_.reset();
  report_("file failed " + in.name + ": " + why);
  status(in.transfer, FileTransferState::failed, in.received, why);
}

void FileReceiver::status(const Uuid& transfer, FileTransferState state, std::uint64_t bytes, std::string text) {
  client_->send(msg::FileStatus{transfer, state, bytes, std::move(text)});
}

}  // namespace tavrel
