#include "host/services/file_drop_service.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/check.h"
#include "core/logging/session_log_pieces.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/file_drop_sanitizer.h"
#include "core/models/unicode_text.h"
#include "core/protocol/tavrel_constants.h"
#include "platform/storage/file_info.h"
#include "platform/storage/file_landing.h"
#include "platform/storage/streaming_writeback.h"

namespace tavrel {

std::string fileDropMessage(FileDropError error, const std::string& detail) {
  switch (error) {
    case FileDropError::transferBusy: return "A transfer is already in progress";
    case FileDropError::noSize: return "That file arrived with no size — Tavrel can’t send folders.";
    case FileDropError::noDownloadsFolder: return "This computer has no Downloads folder";
    case FileDropError::notEnoughSpace: return "Not enough space on this computer";
    case FileDropError::cannotWrite: return "Could not write to Downloads";
    case FileDropError::diskFull: return "Not enough space on this computer";
    case FileDropError::outOfOrder: return "Transfer went out of order";
    case FileDropError::moreThanOffered: return "Sent more than it offered";
    case FileDropError::notReceiving: return "This computer is no longer receiving that file";
    case FileDropError::cancelled: return "Cancelled";
    case FileDropError::incomplete: return "The file arrived incomplete";
    case FileDropError::damaged: return "The file arrived damaged";
    case FileDropError::badName: return "Could not save the file";
    case FileDropError::cannotSave: return "Could not save the file";
    case FileDropError::laneClosed: return "The Wi‑Fi file connection dropped";
    case FileDropError::mirrorRefused: return "This computer does not take a mirrored clipboard";
    case FileDropError::pasteBusy: return "A paste is already arriving";
    case FileDropError::pasteEmpty: return "That " + detail + " arrived empty";
    case FileDropError::pasteTooLarge: return "That " + detail + " is larger than this computer takes";
    case FileDropError::pasteIncomplete: return "The " + detail + " arrived incomplete";
    case FileDropError::pasteDamaged: return "The " + detail + " arrived damaged";
    case FileDropError::logTooLarge: return "That session log is larger than this computer takes";
    case FileDropError::pieceRefused: return "Session log piece refused: " + detail;
    case FileDropError::logNotSaved: return "Could not save the session log";
    case FileDropError::pieceNotKept: return "Session log piece not kept: " + detail;
  }
  return "Could not save the file";
}

namespace {

constexpr std::string_view kPartPrefix = ".tavrel-";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kNameMaxBytes = static_cast<std::size_t>(FileDropSanitizer::maxUTF8Bytes);

unsigned long long ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

bool isSpaceError(const StorageError& error) {
  return error.systemError == ENOSPC || error.systemError == EDQUOT || error.systemError == EFBIG;
}

bool isNameError(const StorageError& error) {
  return error.systemError == ENAMETOOLONG || error.systemError == EINVAL || error.systemError == EILSEQ;
}

std::string folderLeaf(const std::filesystem::path& folder) {
  auto leaf = folder.filename();
  if (leaf.empty()) leaf = folder.parent_path().filename();
  return leaf.string();
}

}  // namespace

// One file arriving. The bytes taken change under the service's intake lock, in chunk order, on
// the thread that took the chunk; the write list and the acknowledgements under pendingLock;
// the part file is touched only on `io`, the hasher only on `digest`.
struct HostFileDropService::Transfer {
  Uuid transferID;
  std::string finalName;
  std::uint64_t totalBytes = 0;
  std::filesystem::path folder;
  std::filesystem::path partPath;
  std::optional<std::filesystem::path> logDirectory;
  std::optional<SessionLogPiece> piece;
  bool acksByBytes = false;
  // Owned by the service's `queues_` until the transfer's last work item has run there: `io`
  // writes the part file and `digest` hashes the same batches beside it, so neither the thread
  // that takes the chunks (the lane's reader, which also opens them) nor the disk's queue
  // waits for the hash.
  SerialExecutor* io = nullptr;
  SerialExecutor* digest = nullptr;
  std::function<std::expected<void, StorageError>(StorageFile&, ByteView)> write;
  // On io only (or wherever the last holder lets go).
  StorageFile handle;
  StreamingWriteback writeback;
  crypto::Sha256 hasher;
  std::optional<StorageError> writeError;
  // The part file is gone: moved into place or removed (never removed twice, so a later
  // transfer that reuses the identifier keeps its own).
  bool partGone = false;
  std::uint64_t queueKey = 0;
  // Set once the service has let the transfer go with a failure: what still waits is not
  // written, nor acknowledged.
  std::atomic<bool> dropped{false};
  // The service's onProgress when it was set at the offer; without it progress goes through
  // the main actor.
  std::function<void(HostClientID, Uuid, std::uint64_t)> progress;
  // Under the service's intake lock while the transfer is held: the bytes taken.
  std::uint64_t bytesWritten = 0;

  // Under pendingLock. Chunks waiting for `io`, oldest first: a drain is posted once a batch's
  // worth waits (or the file's last bytes), so `io` wakes once per batch, not per chunk.
  std::mutex pendingLock;
  std::vector<ByteBuffer> pending;
  std::uint64_t pendingBytes = 0;
  bool drainPosted = false;
  // Taken and not yet both in the part file and hashed (waiting, being written or hashed), and
  // done with; of the bytes taken, those written and those hashed.
  std::uint64_t unwrittenBytes = 0;
  std::uint64_t bytesStored = 0;
  std::uint64_t writtenBytes = 0;
  std::uint64_t hashedBytes = 0;
  double lastStatusAt = -1e300;
  std::uint64_t lastStatusBytes = 0;
  // A report came due while more chunks of the same lane read were coming: the last of them
  // tells everything taken by then, so a read costs one report rather than one per 128 KiB.
  bool reportHeld = false;

  // Under pendingLock: what is both written and hashed is done with.
  void settleLocked() {
    const std::uint64_t done = std::min(writtenBytes, hashedBytes);
    unwrittenBytes -= done - bytesStored;
    bytesStored = done;
  }

  // Under pendingLock: the byte count to tell now, if a report is due. Taken bytes are told
  // while the disk and the hash are within kAckAheadBytes of them; past that, the reports wait
  // for the writes and the hash, so a sender held to its window runs at their pace.
  std::optional<std::uint64_t> dueAcknowledgementLocked() {
    if (unwrittenBytes > kAckAheadBytes) return std::nullopt;
    const std::uint64_t taken = bytesStored + unwrittenBytes;
    if (!progressDue(io->clock().monotonicNow(), acksByBytes, taken, lastStatusAt, lastStatusBytes)) {
      return std::nullopt;
    }
    return taken;
  }

  // Under pendingLock: the report due for a chunk just taken, held back while more of its read follow.
  std::optional<std::uint64_t> takenReportLocked(bool moreFollow) {
    auto due = dueAcknowledgementLocked();
    if (moreFollow) {
      reportHeld = reportHeld || due.has_value();
      return std::nullopt;
    }
    if (due || !reportHeld || unwrittenBytes > kAckAheadBytes) {
      if (due) reportHeld = false;
      return due;
    }
    reportHeld = false;
    lastStatusBytes = bytesStored + unwrittenBytes;
    return lastStatusBytes;
  }

  // However it ends (even with work items dropped at shutdown), a file not put in place leaves
  // no part file behind.
  ~Transfer() {
    (void)handle.close();
    removePart();
  }
  void removePart() {
    if (partGone) return;
    (void)FileLanding::remove(partPath);
    partGone = true;
  }
};

// What the completion on the transfer's queue found, for the main actor to tell.
struct HostFileDropService::Outcome {
  Uuid transferID;
  FileTransferState state = FileTransferState::failed;
  std::uint64_t bytes = 0;
  std::optional<FileDropError> error;
  std::string detail;      // the error's detail (piece reasons)
  std::string savedName;   // the name saved under
  std::string logLine;     // logged as it is, before the status
  bool sessionLog = false;
  std::optional<std::filesystem::path> logFolder;  // onSessionLogSaved
  bool announce = false;
};

std::shared_ptr<HostFileDropService> HostFileDropService::make(Environment environment) {
  return std::shared_ptr<HostFileDropService>(new HostFileDropService(std::move(environment)));
}

HostFileDropService::HostFileDropService(Environment environment) : env_(std::move(environment)) {
  if (!env_.sweptFolder) {
    env_.sweptFolder = env_.downloadsFolder ? env_.downloadsFolder : [] { return FileLanding::downloadsFolder(false); };
  }
  if (!env_.downloadsFolder) env_.downloadsFolder = [] { return FileLanding::downloadsFolder(); };
  if (!env_.availableBytes) env_.availableBytes = [](const std::filesystem::path& f) { return FileLanding::availableBytes(f); };
  if (!env_.write) {
    env_.write = [](StorageFile& file, ByteView bytes) { return file.write(std::span<const std::uint8_t>(bytes)); };
  }
}

// Transfers still arriving leave with the service: their queues drop what waits, and each
// transfer removes its part file as it goes.
HostFileDropService::~HostFileDropService() = default;

std::string HostFileDropService::partName(Uuid transferID) {
  return std::string(kPartPrefix) + transferID.uuidString() + std::string(kPartSuffix);
}

std::string HostFileDropService::kindWord(FileOfferPurpose purpose) {
  return purpose == FileOfferPurpose::clipboardImage ? "picture" : "text";
}

std::string HostFileDropService::announcementTitle(const std::optional<std::string>& sender) {
  const std::string name = sender ? trimmedWhitespace(*sender) : std::string();
  return name.empty() ? "File received" : "File from " + name;
}

std::filesystem::path HostFileDropService::freeDestination(const std::string& name,
                                                           const std::filesystem::path& folder) {
  if (!FileLanding::exists(folder / name)) return folder / name;
  const std::filesystem::path asPath(name);
  std::string extension = asPath.extension().string();
  std::string stem = asPath.stem().string();
  // "name." or ".name" has no extension worth keeping apart.
  if (extension == "." || stem.empty()) {
    stem = name;
    extension.clear();
  }
  auto candidate = [&](const std::string& suffix) {
    const std::size_t room = kNameMaxBytes > suffix.size() + extension.size()
                                 ? kNameMaxBytes - suffix.size() - extension.size()
                                 : 1;
    return clippedToUTF8Bytes(stem, room) + suffix + extension;
  };
  for (int n = 2; n <= kMaxNumberedName; ++n) {
    const auto path = folder / candidate(" " + std::to_string(n));
    if (!FileLanding::exists(path)) return path;
  }
  return folder / candidate(" " + Uuid::random().uuidString());
}

void HostFileDropService::status(HostClientID client, Uuid transferID, FileTransferState state, std::uint64_t bytes,
                                 const std::string& text) {
  if (onStatus) onStatus(client, transferID, state, bytes, text);
}

void HostFileDropService::rejectOffer(HostClientID client, Uuid transferID, FileDropError error,
                                      const std::string& detail) {
  const std::string reason = fileDropMessage(error, detail);
  TavrelLogSink::emit("TavrelMac:client=%@ fileDrop rejected — %@", client.shortID(), reason);
  status(client, transferID, FileTransferState::rejected, 0, reason);
}

// ------------------------------------------------------------------ offers

void HostFileDropService::handleOffer(const msg::FileOffer& offer, HostClientID client,
                                      const std::optional<std::filesystem::path>& folder, bool overLAN) {
  requireOn(env_.main);
  // 1. One file at a time from each client.
  if (active_.contains(client)) return rejectOffer(client, offer.transferID, FileDropError::transferBusy);
  // The name reaching the disk is one safe leaf whatever the caller did (sanitising is stable).
  std::string finalName = FileDropSanitizer::sanitize(offer.fileName);
  // The log folder keeps only its newest ".log" files and sweeps ".part" and ".result" ones, so a
  // session log under any other ending would either stay forever or be swept as a stale piece.
  if (folder && !finalName.ends_with(".log")) finalName = FileDropSanitizer::sanitize(finalName + ".log");
  // 2. Session logs: the size cap and the piece's fit.
  std::optional<SessionLogPiece> piece = folder ? offer.piece : std::nullopt;
  std::uint64_t extra = 0;
  if (folder) {
    const std::uint64_t size = piece ? std::max(piece->resultBytes, offer.totalBytes) : offer.totalBytes;
    if (size > kSessionLogMaxBytes) return rejectOffer(client, offer.transferID, FileDropError::logTooLarge);
    if (piece) {
      if (auto refused = SessionLogPieces::check(*piece, *folder / finalName)) {
        const std::string description = refused->description();
        TavrelLogSink::emit("TavrelMac:client=%@ clientlog piece refused — %@", client.shortID(), description);
        return rejectOffer(client, offer.transferID, FileDropError::pieceRefused, description);
      }
      if (piece->resultBytes > piece->appendAt) extra = piece->resultBytes - piece->appendAt;
    }
  }
  // 3. Folders arrive as nothing.
  if (offer.totalBytes == 0) return rejectOffer(client, offer.transferID, FileDropError::noSize);
  // 4. The destination.
  std::optional<std::filesystem::path> destination = folder ? folder : env_.downloadsFolder();
  if (!destination) return rejectOffer(client, offer.transferID, FileDropError::noDownloadsFolder);
  // 5. Room for it, with a tenth to spare.
  if (const auto available = env_.availableBytes(*destination)) {
    const double needed = (static_cast<double>(offer.totalBytes) + static_cast<double>(extra)) * 1.1;
    if (needed > static_cast<double>(*available)) {
      return rejectOffer(client, offer.transferID, FileDropError::notEnoughSpace);
    }
  }
  // 6. The part file: made new (never an existing file or a planted link), in the destination.
  auto transfer = std::make_shared<Transfer>();
  transfer->transferID = offer.transferID;
  transfer->finalName = finalName;
  transfer->totalBytes = offer.totalBytes;
  transfer->folder = *destination;
  transfer->partPath = *destination / partName(offer.transferID);
  transfer->logDirectory = folder;
  transfer->piece = piece;
  transfer->acksByBytes = overLAN;
  transfer->write = env_.write;
  transfer->progress = onProgress;
  auto opened = StorageFile::createNew(transfer->partPath, 0666);
  if (!opened) {
    TavrelLogSink::emit("TavrelMac:client=%@ fileDrop part file not made — %@", client.shortID(),
                        opened.error().description());
    return rejectOffer(client, offer.transferID, FileDropError::cannotWrite);
  }
  transfer->handle = std::move(*opened);
  const std::string label = offer.transferID.uuidString().substr(0, 8);
  TransferQueues queues{env_.queues.makeQueue("quolm.tavrel.filedrop.io." + label),
                        env_.queues.makeQueue("quolm.tavrel.filedrop.digest." + label)};
  transfer->io = queues.io.get();
  transfer->digest = queues.digest.get();
  transfer->queueKey = ++queueCount_;
  queues_[transfer->queueKey] = std::move(queues);
  // 7. Held and accepted.
  {
    std::lock_guard lock(intakeLock_);
    active_[client] = transfer;
  }
  if (piece) {
    TavrelLogSink::emit("TavrelMac:client=%@ clientlog accept name=%@ wire=%llu bytes=%llu from=%llu", client.shortID(),
                        finalName, ull(offer.totalBytes), ull(piece->resultBytes), ull(piece->appendAt));
  } else {
    TavrelLogSink::emit("TavrelMac:client=%@ %@ accept name=%@ bytes=%llu uti=%@", client.shortID(),
                        std::string(folder ? "clientlog" : "fileDrop"), finalName, ull(offer.totalBytes),
                        loggableText(offer.typeIdentifier.value_or("-"), 128));
  }
  status(client, offer.transferID, FileTransferState::accepted, 0, "");
}

void HostFileDropService::handlePasteOffer(const msg::FileOffer& offer, HostClientID client, bool overLAN) {
  requireOn(env_.main);
  if (offer.purpose != FileOfferPurpose::clipboardImage && offer.purpose != FileOfferPurpose::clipboardText) {
    return rejectOffer(client, offer.transferID, FileDropError::mirrorRefused);
  }
  if (pastes_.contains(client)) return rejectOffer(client, offer.transferID, FileDropError::pasteBusy);
  const std::string kind = kindWord(offer.purpose);
  if (offer.totalBytes == 0) return rejectOffer(client, offer.transferID, FileDropError::pasteEmpty, kind);
  if (offer.totalBytes > kPasteMaxBytes) return rejectOffer(client, offer.transferID, FileDropError::pasteTooLarge, kind);
  Paste paste;
  paste.transferID = offer.transferID;
  paste.purpose = offer.purpose;
  paste.totalBytes = offer.totalBytes;
  paste.acksByBytes = overLAN;
  pastes_[client] = std::move(paste);
  TavrelLogSink::emit("TavrelMac:client=%@ paste %@ accept bytes=%llu", client.shortID(), kind, ull(offer.totalBytes));
  status(client, offer.transferID, FileTransferState::accepted, 0, "");
}

// ------------------------------------------------------------------ chunks

bool HostFileDropService::progressDue(double now, bool acksByBytes, std::uint64_t bytesWritten, double& lastStatusAt,
                                      std::uint64_t& lastStatusBytes) {
  const bool byTime = now - lastStatusAt >= TavrelConstants::fileStatusProgressInterval;
  const bool byBytes = acksByBytes && bytesWritten - lastStatusBytes >= TavrelConstants::fileStatusProgressBytes;
  if (!byTime && !byBytes) return false;
  lastStatusAt = now;
  lastStatusBytes = bytesWritten;
  return true;
}

void HostFileDropService::progress(HostClientID client, Uuid transferID, bool acksByBytes, std::uint64_t bytesWritten,
                                   double& lastStatusAt, std::uint64_t& lastStatusBytes) {
  if (!progressDue(env_.main.clock().monotonicNow(), acksByBytes, bytesWritten, lastStatusAt, lastStatusBytes)) return;
  status(client, transferID, FileTransferState::receiving, bytesWritten, "");
}

void HostFileDropService::tellDead(HostClientID client, Uuid transferID) {
  if (!notifiedDead_.insert(transferID).second) return;
  deadOrder_.push_back(transferID);
  while (deadOrder_.size() > kDeadRemembered) {
    notifiedDead_.erase(deadOrder_.front());
    deadOrder_.pop_front();
  }
  status(client, transferID, FileTransferState::failed, 0, fileDropMessage(FileDropError::notReceiving));
}

void HostFileDropService::handleChunk(const msg::FileChunk& chunk, HostClientID client) {
  requireOn(env_.main);
  if (auto paste = pastes_.find(client); paste != pastes_.end() && paste->second.transferID == chunk.transferID) {
    return pasteChunk(paste->second, chunk, client);
  }
  const auto found = active_.find(client);
  if (found == active_.end() || found->second->transferID != chunk.transferID) return tellDead(client, chunk.transferID);
  const std::shared_ptr<Transfer> transfer = found->second;
  std::uint64_t expected = 0;
  bool taken = false;
  {
    std::lock_guard lock(intakeLock_);
    expected = transfer->bytesWritten;
    taken = chunk.offset == expected && chunk.bytes.size() <= transfer->totalBytes - chunk.offset;
    if (taken) {
      transfer->bytesWritten = chunk.offset + chunk.bytes.size();
      queueWrite(transfer, ByteBuffer::copyOf(chunk.bytes), client);
    }
  }
  if (taken) return;
  if (chunk.offset != expected) {
    TavrelLogSink::emit("TavrelMac:client=%@ fileDrop offset mismatch got=%llu want=%llu", client.shortID(),
                        ull(chunk.offset), ull(expected));
    return failTransfer(client, chunk.transferID, FileDropError::outOfOrder);
  }
  failTransfer(client, chunk.transferID, FileDropError::moreThanOffered);
}

bool HostFileDropService::takeChunk(msg::FileChunk& chunk, HostClientID client) {
  std::lock_guard lock(intakeLock_);
  if (!takesLocked(chunk.transferID, chunk.offset, chunk.bytes.size(), client)) return false;
  // Queued under the lock: an end or a failure on the main actor queues its own work behind it.
  queueWrite(active_.at(client), ByteBuffer(std::move(chunk.bytes)), client);
  return true;
}

bool HostFileDropService::takeLaneChunk(SharedFileChunk& chunk, HostClientID client) {
  std::lock_guard lock(intakeLock_);
  if (!takesLocked(chunk.transferID, chunk.offset, chunk.bytes.size(), client)) return false;
  queueWrite(active_.at(client), std::move(chunk.bytes), client, chunk.moreFollow);
  return true;
}

bool HostFileDropService::takesLocked(Uuid transferID, std::uint64_t offset, std::size_t size, HostClientID client) {
  const auto found = active_.find(client);
  if (found == active_.end() || found->second->transferID != transferID) return false;
  Transfer& t = *found->second;
  if (offset != t.bytesWritten || size > t.totalBytes - offset) return false;
  {
    std::lock_guard pending(t.pendingLock);
    if (t.unwrittenBytes + size > kMaxUnwrittenBytes) return false;
  }
  t.bytesWritten = offset + size;
  return true;
}

void HostFileDropService::queueWrite(const std::shared_ptr<Transfer>& transfer, ByteBuffer bytes, HostClientID client,
                                     bool moreFollow) {
  Transfer& t = *transfer;
  bool post = false;
  std::optional<std::uint64_t> told;
  {
    std::lock_guard lock(t.pendingLock);
    t.pendingBytes += bytes.size();
    t.unwrittenBytes += bytes.size();
    t.pending.push_back(std::move(bytes));
    if (!t.drainPosted && (t.pendingBytes >= kWriteBatchBytes || t.bytesWritten == t.totalBytes)) {
      t.drainPosted = true;
      post = true;
    }
    told = t.takenReportLocked(moreFollow);
  }
  const WeakExecutor main = env_.main.weak();
  if (post) {
    t.io->post([transfer, client, weak = weak_from_this(), main] { writePending(transfer, client, weak, main); });
  }
  if (told) acknowledge(t, client, weak_from_this(), main, *told);
}

void HostFileDropService::acknowledge(Transfer& t, HostClientID client, const std::weak_ptr<HostFileDropService>& weak,
                                      const WeakExecutor& main, std::uint64_t bytes) {
  if (t.progress) return t.progress(client, t.transferID, bytes);
  main.post([weak, client, id = t.transferID, bytes] {
    if (auto self = weak.lock()) self->status(client, id, FileTransferState::receiving, bytes, "");
  });
}

// On the transfer's queue: every chunk waiting, written in order while the digest queue hashes
// the same batch.
void HostFileDropService::writePending(const std::shared_ptr<Transfer>& transfer, HostClientID client,
                                       const std::weak_ptr<HostFileDropService>& weak, const WeakExecutor& main) {
  Transfer& t = *transfer;
  std::vector<ByteBuffer> waiting;
  {
    std::lock_guard lock(t.pendingLock);
    waiting.swap(t.pending);
    t.pendingBytes = 0;
    t.drainPosted = false;
  }
  if (waiting.empty()) return;
  auto batch = std::make_shared<const std::vector<ByteBuffer>>(std::move(waiting));
  t.digest->post([transfer, batch, client, weak, main] { hash(*transfer, *batch, client, weak, main); });
  const auto failed = [&](const StorageError& failure) {
    t.writeError = failure;
    const FileDropError error = isSpaceError(failure) ? FileDropError::diskFull : FileDropError::cannotWrite;
    TavrelLogSink::emit("TavrelMac:client=%@ fileDrop write failed — %@", client.shortID(), failure.description());
    main.post([weak, client, id = t.transferID, error] {
      if (auto self = weak.lock()) self->failTransferIfCurrent(client, id, error);
    });
  };
  std::uint64_t inFile = 0;
  for (const ByteBuffer& bytes : *batch) {
    if (t.writeError || !t.handle || t.dropped.load(std::memory_order_acquire)) return;
    if (auto written = t.write(t.handle, bytes.view()); !written) return failed(written.error());
    std::optional<std::uint64_t> told;
    {
      std::lock_guard lock(t.pendingLock);
      t.writtenBytes += bytes.size();
      inFile = t.writtenBytes;
      t.settleLocked();
      told = t.dueAcknowledgementLocked();
      if (told) t.reportHeld = false;
    }
    if (told) acknowledge(t, client, weak, main, *told);
  }
  // A large file goes to the disk as it comes, so its end waits for little more than the last
  // steps; a sender faster than the disk is held to its pace through the acknowledgements.
  if (auto flowing = t.writeback.grew(t.handle, inFile); !flowing) failed(flowing.error());
}

// On the digest queue: a batch `io` writes, hashed in order.
void HostFileDropService::hash(Transfer& t, const std::vector<ByteBuffer>& batch, HostClientID client,
                               const std::weak_ptr<HostFileDropService>& weak, const WeakExecutor& main) {
  std::uint64_t hashed = 0;
  for (const ByteBuffer& bytes : batch) {
    if (t.dropped.load(std::memory_order_acquire)) return;
    t.hasher.update(bytes.view());
    hashed += bytes.size();
  }
  std::optional<std::uint64_t> told;
  {
    std::lock_guard lock(t.pendingLock);
    t.hashedBytes += hashed;
    t.settleLocked();
    told = t.dueAcknowledgementLocked();
    if (told) t.reportHeld = false;
  }
  if (told) acknowledge(t, client, weak, main, *told);
}

void HostFileDropService::pasteChunk(Paste& paste, const msg::FileChunk& chunk, HostClientID client) {
  const std::string kind = kindWord(paste.purpose);
  if (chunk.offset != paste.bytesWritten) {
    TavrelLogSink::emit("TavrelMac:client=%@ paste %@ offset mismatch got=%llu want=%llu", client.shortID(), kind,
                        ull(chunk.offset), ull(paste.bytesWritten));
    return failPaste(client, chunk.transferID, FileDropError::outOfOrder);
  }
  if (chunk.bytes.size() > paste.totalBytes - chunk.offset) {
    return failPaste(client, chunk.transferID, FileDropError::moreThanOffered);
  }
  paste.hasher.update(ByteView(chunk.bytes));
  paste.payload.insert(paste.payload.end(), chunk.bytes.begin(), chunk.bytes.end());
  paste.bytesWritten = chunk.offset + chunk.bytes.size();
  progress(client, chunk.transferID, paste.acksByBytes, paste.bytesWritten, paste.lastStatusAt, paste.lastStatusBytes);
}

// ------------------------------------------------------------------ failures

void HostFileDropService::discard(const std::shared_ptr<Transfer>& transfer) {
  transfer->dropped.store(true, std::memory_order_release);
  transfer->io->post([transfer, weak = weak_from_this(), main = env_.main.weak()] {
    (void)transfer->handle.close();
    transfer->removePart();
    // Behind what the digest queue still holds (dropped unhashed): both queues are done.
    transfer->digest->post([weak, main, key = transfer->queueKey] { retire(weak, main, key); });
  });
}

// The transfer's last work item ran: its queue goes (on the main actor).
void HostFileDropService::retire(const std::weak_ptr<HostFileDropService>& weak, const WeakExecutor& main,
                                 std::uint64_t key) {
  main.post([weak, key] {
    if (auto self = weak.lock()) self->queues_.erase(key);
  });
}

void HostFileDropService::release(std::map<HostClientID, std::shared_ptr<Transfer>>::iterator found) {
  std::lock_guard lock(intakeLock_);
  active_.erase(found);
}

void HostFileDropService::failTransfer(HostClientID client, Uuid transferID, FileDropError error) {
  const auto found = active_.find(client);
  if (found == active_.end()) return;
  const std::shared_ptr<Transfer> transfer = found->second;
  release(found);
  discard(transfer);
  status(client, transferID, FileTransferState::failed, 0, fileDropMessage(error));
}

void HostFileDropService::failTransferIfCurrent(HostClientID client, Uuid transferID, FileDropError error) {
  const auto found = active_.find(client);
  if (found == active_.end() || found->second->transferID != transferID) return;
  failTransfer(client, transferID, error);
}

void HostFileDropService::failPaste(HostClientID client, Uuid transferID, FileDropError error) {
  const auto found = pastes_.find(client);
  if (found == pastes_.end() || found->second.transferID != transferID) return;
  const std::string kind = kindWord(found->second.purpose);
  pastes_.erase(found);
  const std::string reason = fileDropMessage(error, kind);
  TavrelLogSink::emit("TavrelMac:client=%@ paste %@ failed — %@", client.shortID(), kind, reason);
  status(client, transferID, FileTransferState::failed, 0, reason);
}

void HostFileDropService::peerDropped(HostClientID client) {
  requireOn(env_.main);
  if (auto paste = pastes_.find(client); paste != pastes_.end()) {
    TavrelLogSink::emit("TavrelMac:client=%@ paste %@ abandoned — peer dropped", client.shortID(),
                        kindWord(paste->second.purpose));
    pastes_.erase(paste);
  }
  if (auto found = active_.find(client); found != active_.end()) {
    const std::shared_ptr<Transfer> transfer = found->second;
    release(found);
    discard(transfer);
    notifiedDead_.erase(transfer->transferID);
    TavrelLogSink::emit("TavrelMac:client=%@ fileDrop abandoned — peer dropped", client.shortID());
  }
}

void HostFileDropService::transferEnded(HostClientID client, Uuid transferID, const std::string& reason) {
  requireOn(env_.main);
  if (auto paste = pastes_.find(client); paste != pastes_.end() && paste->second.transferID == transferID) {
    return failPaste(client, transferID, FileDropError::laneClosed);
  }
  const auto found = active_.find(client);
  if (found == active_.end() || found->second->transferID != transferID) return;
  const std::shared_ptr<Transfer> transfer = found->second;
  release(found);
  discard(transfer);
  TavrelLogSink::emit("TavrelMac:client=%@ fileDrop abandoned — the file lane closed (%@)", client.shortID(), reason);
  status(client, transferID, FileTransferState::failed, transfer->bytesWritten,
         fileDropMessage(FileDropError::laneClosed));
}

// ------------------------------------------------------------------ ends

void HostFileDropService::handleEnd(const msg::FileEnd& end, HostClientID client) {
  requireOn(env_.main);
  if (auto paste = pastes_.find(client); paste != pastes_.end() && paste->second.transferID == end.transferID) {
    return pasteEnd(end, client);
  }
  const auto found = active_.find(client);
  if (found == active_.end() || found->second->transferID != end.transferID) {
    tellDead(client, end.transferID);
    notifiedDead_.erase(end.transferID);
    return;
  }
  const std::shared_ptr<Transfer> transfer = found->second;
  // The client may offer its next file at once.
  release(found);
  notifiedDead_.erase(end.transferID);
  const std::uint64_t bytesWritten = transfer->bytesWritten;
  transfer->io->post([transfer, sent = end.sha256, bytesWritten, client, weak = weak_from_this(),
                      main = env_.main.weak()]() mutable {
    // A file that ended short of its size still has its last chunks waiting for a batch.
    writePending(transfer, client, weak, main);
    // The digest once every batch is hashed, then the completion behind every write.
    transfer->digest->post([transfer, sent = std::move(sent), bytesWritten, client, weak, main]() mutable {
      transfer->io->post([transfer, sent = std::move(sent), digest = transfer->hasher.finish(), bytesWritten, client,
                          weak, main] {
        Outcome outcome = complete(*transfer, sent, digest, bytesWritten);
        main.post([weak, client, outcome = std::move(outcome)] {
          if (auto self = weak.lock()) self->finished(client, outcome);
        });
        retire(weak, main, transfer->queueKey);
      });
    });
  });
}

// On the transfer's queue, behind every write: checks, syncs and puts the file in place.
HostFileDropService::Outcome HostFileDropService::complete(Transfer& t, const Bytes& sentDigest,
                                                           const crypto::Sha256Digest& digest,
                                                           std::uint64_t bytesWritten) {
  Outcome outcome;
  outcome.transferID = t.transferID;
  outcome.bytes = bytesWritten;
  outcome.sessionLog = t.logDirectory.has_value();
  auto fail = [&](FileDropError error, std::string logLine = {}, std::string detail = {}) {
    (void)t.handle.close();
    t.removePart();
    outcome.state = FileTransferState::failed;
    outcome.error = error;
    outcome.logLine = std::move(logLine);
    outcome.detail = std::move(detail);
    return outcome;
  };
  if (sentDigest.empty()) return fail(FileDropError::cancelled, "fileDrop cancelled by sender");
  if (t.writeError) {
    return fail(isSpaceError(*t.writeError) ? FileDropError::diskFull : FileDropError::cannotWrite);
  }
  if (bytesWritten != t.totalBytes) {
    return fail(FileDropError::incomplete,
                "fileDrop short got=" + std::to_string(bytesWritten) + " of " + std::to_string(t.totalBytes) + " bytes");
  }
  if (sentDigest != Bytes(digest.begin(), digest.end())) {
    return fail(FileDropError::damaged, "fileDrop checksum mismatch got=" + std::to_string(bytesWritten) + " of " +
                                            std::to_string(t.totalBytes) + " bytes");
  }
  // Whole on disk before it gets a name.
  if (auto synced = t.handle.sync(); !synced) {
    return fail(isSpaceError(synced.error()) ? FileDropError::diskFull : FileDropError::cannotWrite);
  }
  if (auto closed = t.handle.close(); !closed) {
    return fail(isSpaceError(closed.error()) ? FileDropError::diskFull : FileDropError::cannotWrite);
  }
  std::error_code missing;
  if (!std::filesystem::is_directory(t.folder, missing)) {
    return fail(t.logDirectory ? FileDropError::logNotSaved : FileDropError::noDownloadsFolder);
  }
  const std::string folderName = folderLeaf(t.folder);

  // A piece of a session log: rebuilt from this host's copy and the payload.
  if (t.logDirectory && t.piece) {
    const auto base = t.folder / t.finalName;
    const auto result = t.folder / (std::string(kPartPrefix) + t.transferID.uuidString() + ".result");
    std::optional<std::string> reason;
    if (auto built = SessionLogPieces::assemble(*t.piece, t.partPath, base, result); !built) {
      reason = SessionLogPieces::describe(built.error());
    } else if (auto placed = FileLanding::placeReplacing(result, base); !placed) {
      reason = placed.error().description();
    }
    (void)FileLanding::remove(result);
    t.removePart();
    if (reason) {
      outcome.state = FileTransferState::failed;
      outcome.error = FileDropError::pieceNotKept;
      outcome.detail = *reason;
      outcome.logLine = "clientlog piece not kept " + folderName + "/" + t.finalName + " — " + *reason;
      return outcome;
    }
    outcome.state = FileTransferState::completed;
    outcome.savedName = t.finalName;
    outcome.logFolder = t.folder;
    outcome.logLine = "clientlog saved " + folderName + "/" + t.finalName + " bytes=" +
                      std::to_string(t.piece->resultBytes) + " from=" + std::to_string(t.piece->appendAt) +
                      " wire=" + std::to_string(bytesWritten);
    return outcome;
  }
  // A whole session log replaces the copy of the same name.
  if (t.logDirectory) {
    const auto destination = t.folder / t.finalName;
    if (auto placed = FileLanding::placeReplacing(t.partPath, destination); !placed) {
      t.removePart();
      outcome.state = FileTransferState::failed;
      outcome.error = FileDropError::logNotSaved;
      return outcome;
    }
    t.partGone = true;
    outcome.state = FileTransferState::completed;
    outcome.savedName = t.finalName;
    outcome.logFolder = t.folder;
    outcome.logLine = "clientlog saved " + folderName + "/" + t.finalName + " bytes=" + std::to_string(bytesWritten);
    return outcome;
  }
  // An ordinary file: the first free name, placed without ever replacing what is there (a
  // name taken meanwhile moves on to the next).
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto destination = freeDestination(t.finalName, t.folder);
    auto placed = FileLanding::placeWithoutReplacing(t.partPath, destination);
    if (placed) {
      t.partGone = true;
      outcome.state = FileTransferState::completed;
      outcome.savedName = destination.filename().string();
      outcome.logLine = "fileDrop saved name=" + outcome.savedName + " bytes=" + std::to_string(bytesWritten);
      outcome.announce = true;
      return outcome;
    }
    if (placed.error().code == StorageError::Code::duplicate) continue;
    TavrelLogSink::emit("TavrelMac: fileDrop could not place %@ — %@", destination.filename().string(),
                        placed.error().description());
    return fail(isNameError(placed.error()) ? FileDropError::badName : FileDropError::cannotSave);
  }
  return fail(FileDropError::cannotSave);
}

void HostFileDropService::finished(HostClientID client, const Outcome& outcome) {
  if (!outcome.logLine.empty()) {
    TavrelLogSink::emit("TavrelMac:client=%@ %@", client.shortID(), outcome.logLine);
  }
  if (outcome.state != FileTransferState::completed) {
    status(client, outcome.transferID, FileTransferState::failed, outcome.bytes,
           fileDropMessage(outcome.error.value_or(FileDropError::cannotSave), outcome.detail));
    return;
  }
  status(client, outcome.transferID, FileTransferState::completed, outcome.bytes, outcome.savedName);
  if (outcome.logFolder) {
    if (onSessionLogSaved) onSessionLogSaved(*outcome.logFolder);
    return;
  }
  if (outcome.announce && env_.announce) {
    const std::optional<std::string> sender = senderName ? senderName(client) : std::nullopt;
    env_.announce(announcementTitle(sender), outcome.savedName);
  }
}

void HostFileDropService::pasteEnd(const msg::FileEnd& end, HostClientID client) {
  Paste paste = std::move(pastes_.at(client));
  pastes_.erase(client);
  const std::string kind = kindWord(paste.purpose);
  const std::string id = client.shortID();
  auto failed = [&](FileDropError error) {
    status(client, end.transferID, FileTransferState::failed, paste.bytesWritten, fileDropMessage(error, kind));
  };
  if (end.sha256.empty()) {
    TavrelLogSink::emit("TavrelMac:client=%@ paste %@ cancelled by sender", id, kind);
    return failed(FileDropError::cancelled);
  }
  if (paste.bytesWritten != paste.totalBytes) {
    TavrelLogSink::emit("TavrelMac:client=%@ paste %@ short got=%llu of %llu bytes", id, kind, ull(paste.bytesWritten),
                        ull(paste.totalBytes));
    return failed(FileDropError::pasteIncomplete);
  }
  const auto digest = paste.hasher.finish();
  if (end.sha256 != Bytes(digest.begin(), digest.end())) {
    TavrelLogSink::emit("TavrelMac:client=%@ paste %@ checksum mismatch got=%llu bytes", id, kind,
                        ull(paste.bytesWritten));
    return failed(FileDropError::pasteDamaged);
  }
  if (paste.purpose == FileOfferPurpose::clipboardText) {
    std::string text(paste.payload.begin(), paste.payload.end());
    if (validUTF8(text) != text) {
      TavrelLogSink::emit("TavrelMac:client=%@ paste text not UTF-8 bytes=%llu", id, ull(paste.bytesWritten));
      return failed(FileDropError::pasteDamaged);
    }
    if (onClipboardText) onClipboardText(client, text);
  } else if (onClipboardImage) {
    onClipboardImage(client, paste.payload);
  }
  status(client, end.transferID, FileTransferState::completed, paste.bytesWritten, "");
}

// ------------------------------------------------------------------ launch

void HostFileDropService::sweepStaleParts() {
  const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  sweepStaleParts(now);
}

void HostFileDropService::sweepStaleParts(double now) {
  const auto folder = env_.sweptFolder();
  if (!folder) return;
  std::error_code error;
  std::filesystem::directory_iterator entries(*folder, error);
  if (error) return;
  const double cutoff = now - kStalePartAge;
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : entries) {
    const std::string leaf = entry.path().filename().string();
    if (!leaf.starts_with(kPartPrefix) || entry.path().extension() != ".part") continue;
    const auto created = FileInfo::creationTime(entry.path());
    if (created && *created < cutoff) stale.push_back(entry.path());
  }
  for (const auto& path : stale) {
    (void)FileLanding::remove(path);
    TavrelLogSink::emit("TavrelMac: fileDrop swept stale part %@", path.filename().string());
  }
}

}  // namespace tavrel
