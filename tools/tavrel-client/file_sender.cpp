#include "tools/tavrel-client/file_sender.h"

#include <cstdio>
#include <system_error>

#include "core/logging/session_log_pieces.h"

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

}  // namespace

FileSender::FileSender(std::shared_ptr<TavrelClient> client, std::function<std::shared_ptr<FileLaneClient>()> lane,
                       std::function<void(const std::string&)> report, Executor& executor, QueueFactory& queues)
    : client_(std::move(client)),
      lane_(std::move(lane)),
      report_(std::move(report)),
      executor_(executor),
      digestQueue_(queues.makeQueue("quolm.tavrel.client.digest")),
      sealQueue_(queues.makeQueue("quolm.tavrel.client.seal")) {}

FileSender::~FileSender() {
  // Payloads made for the send go with it, sent or not.
  std::error_code ignored;
  if (current_ && current_->item.removeAfter) std::filesystem::remove(current_->item.file, ignored);
  for (const auto& item : queue_) {
    if (item.removeAfter) std::filesystem::remove(item.file, ignored);
  }
}

void FileSender::add(Item item) {
  queue_.push_back(std::move(item));
  everQueued_ = true;
  if (open_ && !current_) next();
}

void FileSender::laneOpen() {
  open_ = true;
  if (!current_) next();
}

void FileSender::next() {
  if (current_ || !open_) return;
  if (queue_.empty()) {
    if (everQueued_ && onAllDone) onAllDone(failures_ == 0);
    return;
  }
  Item item = std::move(queue_.front());
  queue_.pop_front();
  std::error_code error;
  const auto size = std::filesystem::file_size(item.file, error);
  std::ifstream in(item.file, std::ios::binary);
  if (error || !in) {
    ++failures_;
    report_("file send failed " + item.name + ": cannot read " + item.file.string());
    return next();
  }
  Current current;
  current.item = std::move(item);
  current.transfer = Uuid::random();
  current.in = std::move(in);
  current.total = size;
  current_ = std::move(current);
  report_("file offering " + current_->item.name + " bytes=" + std::to_string(size));
  client_->send(msg::FileOffer{current_->transfer, current_->item.name, size, std::nullopt, current_->item.purpose,
                               current_->item.piece});
}

void FileSender::pump() {
  if (!current_ || !current_->accepted || current_->ended) return;
  Current& c = *current_;
  const auto lane = lane_();
  if (!lane) return finished(false, "file send failed " + c.item.name + ": the file lane is gone");
  // A piece at a time: one read and one digest task per piece, and the acknowledgements that
  // come every 128 KiB send more only once a whole piece fits the window.
  while (c.sent < c.total) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, c.total - c.sent));
    if (c.sent - c.confirmed + want > kWindowBytes) break;
    ByteBuffer::Draft draft(want);
    c.in.read(reinterpret_cast<char*>(draft.bytes().data()), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(c.in.gcount());
    if (got == 0) break;
    // Read once, then hashed on the digest queue while its chunks are sealed on the sealing
    // queue and the next piece is read here.
    const ByteBuffer piece = std::move(draft).finish().slice(0, got);
    digestQueue_->post([digest = c.digest, piece] { digest->update(piece.view()); });
    sealQueue_->post([job = SealJob{lane, c.transfer, c.sent, piece, c.sealFailed, &executor_, alive_, this}] {
      sealPiece(job);
    });
    c.sent += got;
  }
  if (c.sent == c.total || c.in.eof() || c.in.bad()) {
    // A file that shrank as it was read ends short; the host says so.
    c.ended = true;
    digestQueue_->post([digest = c.digest, transfer = c.transfer, &executor = executor_,
                        alive = std::weak_ptr<bool>(alive_), self = this] {
      executor.post([alive, self, transfer, sum = digest->finish()] {
        if (alive.lock()) self->digested(transfer, sum);
      });
    });
  }
}

void FileSender::sealPiece(const SealJob& job) {
  if (job.failed->load()) return;
  for (std::size_t at = 0; at < job.piece.size(); at += kChunkBytes) {
    const ByteBuffer bytes = job.piece.slice(at, kChunkBytes);
    if (!job.lane->sendChunk(job.transfer, job.offset + at, bytes.view())) {
      job.failed->store(true);
      job.executor->post([alive = job.alive, self = job.sender, transfer = job.transfer] {
        if (!alive.lock() || !self->current_ || self->current_->transfer != transfer) return;
        self->finished(false, "file send failed " + self->current_->item.name + ": a chunk could not be sealed");
      });
      return;
    }
  }
}

void FileSender::digested(Uuid transfer, const crypto::Sha256Digest& digest) {
  if (!current_ || current_->transfer != transfer) return;
  Current& c = *current_;
  // Behind the file's last chunks on the sealing queue, so it is the last frame of the file.
  if (auto lane = lane_()) {
    sealQueue_->post([lane = std::move(lane), transfer, failed = c.sealFailed,
                      end = Bytes(digest.begin(), digest.end())]() mutable {
      if (!failed->load()) (void)lane->send(msg::FileEnd{transfer, std::move(end)});
    });
  }
  report_("file sent " + c.item.name + " bytes=" + std::to_string(c.sent) + " sha256=" + hex(ByteView(digest)));
}

void FileSender::status(const msg::FileStatus& status) {
  if (!current_ || status.transferID != current_->transfer) return;
  Current& c = *current_;
  switch (status.state) {
    case FileTransferState::accepted:
      c.accepted = true;
      pump();
      return;
    case FileTransferState::receiving:
      c.confirmed = std::max(c.confirmed, status.bytesReceived);
      pump();
      return;
    case FileTransferState::completed:
      return finished(true, "file saved " + c.item.name + " as " + status.message + " bytes=" +
                                std::to_string(status.bytesReceived));
    case FileTransferState::rejected:
      return finished(false, "file refused " + c.item.name + ": " + status.message);
    case FileTransferState::failed:
      return finished(false, "file failed " + c.item.name + ": " + status.message);
  }
}

void FileSender::finished(bool saved, const std::string& line) {
  if (!saved) ++failures_;
  report_(line);
  if (current_ && current_->item.removeAfter) {
    std::error_code ignored;
    std::filesystem::remove(current_->item.file, ignored);
  }
  current_.reset();
  next();
}

void FileSender::sessionLogsRequested(const msg::RequestSessionLogs& request) {
  if (!sessionLog_) {
    report_("session logs asked for: none kept");
    return;
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(*sessionLog_, error);
  if (error) {
    report_("session logs asked for: cannot read " + sessionLog_->string());
    return;
  }
  const std::string name = sessionLog_->filename().string();
  std::optional<std::uint64_t> held;
  if (request.have) {
    for (const auto& holding : *request.have) {
      if (holding.name == name) held = holding.bytes;
    }
  }
  if (held && *held == size) {
    report_("session log " + name + " already held whole");
    return;
  }
  if (!held || *held == 0 || *held > size) {
    report_("session log " + name + " offered whole");
    add({*sessionLog_, name, FileOfferPurpose::sessionLog, std::nullopt, false});
    return;
  }
  auto made = SessionLogPieces::make(*sessionLog_, static_cast<std::int64_t>(*held),
                                     std::filesystem::temp_directory_path());
  if (!made) {
    report_("session log " + name + " piece not made: " + made.error().description());
    return;
  }
  report_("session log " + name + " offered from " + std::to_string(*held));
  add({made->payload, name, FileOfferPurpose::sessionLog, made->piece, true});
}

}  // namespace tavrel
