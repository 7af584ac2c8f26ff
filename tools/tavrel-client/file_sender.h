#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto/sha256.h"
#include "base/executor.h"
#include "core/protocol/tavrel_message.h"
#include "tools/tavrel-client/file_lane_client.h"
#include "tools/tavrel-client/tavrel_client.h"

namespace tavrel {

// The device's side of files it sends to the host, as a phone's share sheet does: each file is
// offered on the control connection; once the host accepts it, its bytes go over the file lane
// in chunks of 64 KiB read a piece of 1 MiB at a time, never more than `kWindowBytes` ahead of
// what the host has confirmed, and the end carries the file's SHA-256. Reading, sealing and
// hashing are three stages on three queues (the client's executor reads, a sealing queue seals
// and sends in order, a digest queue hashes), so a piece is sealed while the next is read. The
// host's last word on it (saved under a name, or why not) is reported, then the next file goes.
//
// It also answers the host's request for this device's session log (`requestSessionLogs`):
// the whole log when the host holds none of it or a copy longer than the log, only the new
// tail as an LZFSE piece when it holds a prefix, nothing when it holds it all.
//
// On the client's executor only. Reports go to `report`, one line each.
class FileSender {
 public:
  static constexpr std::uint64_t kWindowBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kChunkBytes = 65'536;
  // Read, hashed and let into the window whole.
  static constexpr std::size_t kPieceBytes = 16 * kChunkBytes;

  struct Item {
    std::filesystem::path file;   // the bytes sent
    std::string name;             // the name offered
    FileOfferPurpose purpose = FileOfferPurpose::userFile;
    std::optional<SessionLogPiece> piece;
    bool removeAfter = false;     // a payload made for the send
  };

  // `executor` is the client's; `queues` makes the queue the digests are computed on.
  FileSender(std::shared_ptr<TavrelClient> client, std::function<std::shared_ptr<FileLaneClient>()> lane,
             std::function<void(const std::string&)> report, Executor& executor, QueueFactory& queues);
  ~FileSender();
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // Queues a file; sending starts with `laneOpen()`.
  void add(Item item);
  // The session log this device keeps, offered when the host asks for it.
  void keepSessionLog(std::filesystem::path log) { sessionLog_ = std::move(log); }
  void laneOpen();
  // A status the host sent about one of this device's transfers.
  void status(const msg::FileStatus& status);
  // The host's request for the session log.
  void sessionLogsRequested(const msg::RequestSessionLogs& request);

  // Called once every queued file has had the host's last word: true when all were saved.
  std::function<void(bool allSaved)> onAllDone;
  int failures() const { return failures_; }

 private:
  struct Current {
    Item item;
    Uuid transfer;
    std::ifstream in;
    std::uint64_t total = 0;
    std::uint64_t sent = 0;
    std::uint64_t confirmed = 0;
    bool accepted = false;
    bool ended = false;
    // On the digest queue only.
    std::shared_ptr<crypto::Sha256> digest = std::make_shared<crypto::Sha256>();
    // Set on the sealing queue once a chunk of this file could not be sealed: the rest of it
    // and its end are not sent.
    std::shared_ptr<std::atomic<bool>> sealFailed = std::make_shared<std::atomic<bool>>(false);
  };

  void next();
  void pump();
  // The digest of the current file is known: its end goes.
  void digested(Uuid transfer, const crypto::Sha256Digest& digest);
  void finished(bool saved, const std::string& line);
  // What the sealing queue needs of one piece; a failure goes back to the executor.
  struct SealJob {
    std::shared_ptr<FileLaneClient> lane;
    Uuid transfer;
    std::uint64_t offset = 0;
    ByteBuffer piece;
    std::shared_ptr<std::atomic<bool>> failed;
    Executor* executor = nullptr;
    std::weak_ptr<bool> alive;
    FileSender* sender = nullptr;
  };
  // On the sealing queue: the chunks of one piece, sealed and sent in order.
  static void sealPiece(const SealJob& job);

  std::shared_ptr<TavrelClient> client_;
  std::function<std::shared_ptr<FileLaneClient>()> lane_;
  std::function<void(const std::string&)> report_;
  std::deque<Item> queue_;
  std::optional<Current> current_;
  std::optional<std::filesystem::path> sessionLog_;
  bool open_ = false;
  bool everQueued_ = false;
  int failures_ = 0;
  Executor& executor_;
  std::unique_ptr<SerialExecutor> digestQueue_;
  // Seals and sends every frame of the lane's transfers (chunks and ends), so that frames leave
  // in the order they were let into the window.
  std::unique_ptr<SerialExecutor> sealQueue_;
  // Lets a digest coming back from its queue find that this sender is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrel
