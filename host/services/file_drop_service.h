#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/crypto/sha256.h"
#include "base/executor.h"
#include "core/models/session_log_piece.h"
#include "host/ports/desktop_services.h"
#include "platform/storage/storage_error.h"
#include "platform/storage/storage_file.h"

namespace tavrel {

// Why a file, paste or session log from a client was refused or given up. Each has the one
// text the client is told in its fileStatus (`fileDropMessage`).
enum class FileDropError : std::uint8_t {
  transferBusy,       // a second file while one arrives
  noSize,             // an offer of 0 bytes
  noDownloadsFolder,  // the user has no download folder and none can be made
  notEnoughSpace,     // the volume cannot take the offered size (with a tenth to spare)
  cannotWrite,        // the part file cannot be made, written or synced
  diskFull,           // a write or the sync met a full disk or quota
  outOfOrder,         // a chunk not at the next offset
  moreThanOffered,    // a chunk past the offered size
  notReceiving,       // a chunk or end of a transfer this host does not hold
  cancelled,          // the sender ended with an empty digest
  incomplete,         // the end came before the offered size
  damaged,            // the digest differs
  badName,            // the file system refused every name the file could be saved under
  cannotSave,         // the finished file could not be put in place
  laneClosed,         // the file lane that carried it closed
  mirrorRefused,      // a mirrored clipboard offered to this host
  pasteBusy,          // a second paste while one arrives
  pasteEmpty,         // a paste of 0 bytes
  pasteTooLarge,      // a paste over the bound held in memory
  pasteIncomplete,    // a paste ended short
  pasteDamaged,       // a paste's digest differs, or its text is not UTF-8
  logTooLarge,        // a session log over 256 MiB
  pieceRefused,       // a session-log piece that does not fit this host's copy
  logNotSaved,        // a whole session log could not be put in place
  pieceNotKept,       // a session-log piece could not be rebuilt or put in place
};

// The client-facing text of an error; `detail` is the paste's kind word ("text", "picture")
// for the paste errors and the reason for the two session-log piece errors.
std::string fileDropMessage(FileDropError error, const std::string& detail = {});

// Receives what clients send into this computer over the file-transfer messages: ordinary files land in the user's download folder, clipboard pastes are held in
// memory and handed on, session logs land in the folder the client-log collector chose.
//
// A file is written to a hidden part file ".tavrel-<TRANSFER>.part" in the destination folder
// on a serial queue of its own, hashed beside the writes on another, synced at its end and only then put
// under its final name, in one step that never replaces an existing file (a taken name moves
// on to "name 2.ext", "name 3.ext", ...). So a half-received file never shows under its final
// name, nothing outside the destination folder is written and nothing existing is overwritten;
// every failure removes the part file and answers the client with a fileStatus.
//
// Main actor only, except takeChunk and what runs on each transfer's queues; results come back
// to the main actor holding the service weakly. The bulk of a file goes from the thread that
// read it straight to its transfer's queue: the main actor hears of offers, ends and faults.
class HostFileDropService final : public FileDropService,
                                  public std::enable_shared_from_this<HostFileDropService> {
 public:
  struct Environment {
    Executor& main;
    QueueFactory& queues;
    // The download folder, asked at each offer (made when missing).
    std::function<std::optional<std::filesystem::path>()> downloadsFolder;
    // The folder swept at launch, never made: the download folder when it exists (the one
    // `downloadsFolder` gives when that is set).
    std::function<std::optional<std::filesystem::path>()> sweptFolder;
    // Bytes free on the volume of a folder; none when unknown (the test is then skipped).
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> availableBytes;
    // A desktop notification for a saved file; none posts nothing.
    std::function<void(const std::string& title, const std::string& body)> announce;
    // Writes one chunk to the part file; the storage file's own write when not set (tests
    // make it fail as a full disk would).
    std::function<std::expected<void, StorageError>(StorageFile&, ByteView)> write;
  };

  static constexpr std::uint64_t kSessionLogMaxBytes = 268'435'456;
  // A paste is held in memory until its end: one client cannot make this host hold more.
  static constexpr std::uint64_t kPasteMaxBytes = 67'108'864;
  // Transfer identifiers remembered as told dead; past this many the oldest are forgotten (a
  // client sending chunks of made-up transfers cannot grow the table without bound).
  static constexpr std::size_t kDeadRemembered = 4096;
  static constexpr double kStalePartAge = 86'400;
  static constexpr int kMaxNumberedName = 1000;
  // Bytes of one transfer taken off the main actor and not yet picked up by its queue; past
  // this, chunks take the main actor's road, whose backlog is bounded per client.
  static constexpr std::uint64_t kMaxUnwrittenBytes = 32u * 1024u * 1024u;
  // A transfer's queue wakes to write once this many bytes wait (or the file's last ones).
  static constexpr std::uint64_t kWriteBatchBytes = 1024u * 1024u;
  // Taken bytes are acknowledged at once while no more than this many wait for the disk; past
  // it, acknowledgements follow the writes.
  static constexpr std::uint64_t kAckAheadBytes = 8u * 1024u * 1024u;

  static std::shared_ptr<HostFileDropService> make(Environment environment);
  ~HostFileDropService() override;

  void transferEnded(HostClientID client, Uuid transferID, const std::string& reason) override;
  void handleOffer(const msg::FileOffer& offer, HostClientID client, const std::optional<std::filesystem::path>& folder,
                   bool overLAN) override;
  void handlePasteOffer(const msg::FileOffer& offer, HostClientID client, bool overLAN) override;
  void handleChunk(const msg::FileChunk& chunk, HostClientID client) override;
  bool takeChunk(msg::FileChunk& chunk, HostClientID client) override;
  bool takeLaneChunk(SharedFileChunk& chunk, HostClientID client) override;
  void handleEnd(const msg::FileEnd& end, HostClientID client) override;
  void peerDropped(HostClientID client) override;

  // Removes part files older than a day from the download folder (run once at launch).
  void sweepStaleParts();
  // The same, as if it were `now` (seconds since 1970).
  void sweepStaleParts(double now);

  // The hidden part file's name of a transfer.
  static std::string partName(Uuid transferID);
  // The first name free in `folder`: `name`, else "stem 2.ext" ... "stem 1000.ext", else the
  // stem with a random UUID; every candidate kept within 255 bytes.
  static std::filesystem::path freeDestination(const std::string& name, const std::filesystem::path& folder);
  // The title of the notification of a saved file from a sender of that name.
  static std::string announcementTitle(const std::optional<std::string>& sender);

  // For tests: whether a transfer or paste of the client is held.
  bool isReceiving(HostClientID client) const { return active_.contains(client); }
  bool isPasting(HostClientID client) const { return pastes_.contains(client); }

 private:
  struct Transfer;
  struct Paste {
    Uuid transferID;
    FileOfferPurpose purpose = FileOfferPurpose::clipboardText;
    std::uint64_t totalBytes = 0;
    bool acksByBytes = false;
    std::uint64_t bytesWritten = 0;
    Bytes payload;
    crypto::Sha256 hasher;
    double lastStatusAt = -1e300;
    std::uint64_t lastStatusBytes = 0;
  };
  struct Outcome;

  explicit HostFileDropService(Environment environment);

  void rejectOffer(HostClientID client, Uuid transferID, FileDropError error, const std::string& detail = {});
  void failTransfer(HostClientID client, Uuid transferID, FileDropError error);
  void failTransferIfCurrent(HostClientID client, Uuid transferID, FileDropError error);
  void failPaste(HostClientID client, Uuid transferID, FileDropError error);
  void tellDead(HostClientID client, Uuid transferID);
  void progress(HostClientID client, Uuid transferID, bool acksByBytes, std::uint64_t bytesWritten,
                double& lastStatusAt, std::uint64_t& lastStatusBytes);
  static bool progressDue(double now, bool acksByBytes, std::uint64_t bytesWritten, double& lastStatusAt,
                          std::uint64_t& lastStatusBytes);
  // Under intakeLock_: whether the client's transfer takes a chunk of `size` bytes at `offset`
  // off the main actor; if so it counts them as taken.
  bool takesLocked(Uuid transferID, std::uint64_t offset, std::size_t size, HostClientID client);
  // Under intakeLock_: the chunk's bytes join the transfer's list for its queue. With
  // `moreFollow` a report due now is held for the last chunk of the read.
  void queueWrite(const std::shared_ptr<Transfer>& transfer, ByteBuffer bytes, HostClientID client,
                  bool moreFollow = false);
  static void writePending(const std::shared_ptr<Transfer>& transfer, HostClientID client,
                           const std::weak_ptr<HostFileDropService>& weak, const WeakExecutor& main);
  static void hash(Transfer& transfer, const std::vector<ByteBuffer>& batch, HostClientID client,
                   const std::weak_ptr<HostFileDropService>& weak, const WeakExecutor& main);
  // Tells the client how many bytes of the transfer are taken: through onProgress where it
  // was set at the offer, else through onStatus on the main actor.
  static void acknowledge(Transfer& transfer, HostClientID client, const std::weak_ptr<HostFileDropService>& weak,
                          const WeakExecutor& main, std::uint64_t bytes);
  // Forgets the client's transfer (main actor; takeChunk sees it gone at once).
  void release(std::map<HostClientID, std::shared_ptr<Transfer>>::iterator found);
  void pasteChunk(Paste& paste, const msg::FileChunk& chunk, HostClientID client);
  void pasteEnd(const msg::FileEnd& end, HostClientID client);
  void discard(const std::shared_ptr<Transfer>& transfer);
  static void retire(const std::weak_ptr<HostFileDropService>& weak, const WeakExecutor& main, std::uint64_t key);
  static Outcome complete(Transfer& transfer, const Bytes& sentDigest, const crypto::Sha256Digest& digest,
                          std::uint64_t bytesWritten);
  void finished(HostClientID client, const Outcome& outcome);
  static std::string kindWord(FileOfferPurpose purpose);
  void status(HostClientID client, Uuid transferID, FileTransferState state, std::uint64_t bytes,
              const std::string& text);

  Environment env_;
  // Written on the main actor under intakeLock_, which also guards each held transfer's
  // counters; takeChunk reads it under the lock from the lane's thread.
  mutable std::mutex intakeLock_;
  std::map<HostClientID, std::shared_ptr<Transfer>> active_;
  std::map<HostClientID, Paste> pastes_;
  std::set<Uuid> notifiedDead_;
  std::deque<Uuid> deadOrder_;
  // Each transfer's write and digest queues, kept until their last work item has run.
  struct TransferQueues {
    std::shared_ptr<SerialExecutor> io;
    std::shared_ptr<SerialExecutor> digest;
  };
  std::map<std::uint64_t, TransferQueues> queues_;
  std::uint64_t queueCount_ = 0;
};

}  // namespace tavrel
