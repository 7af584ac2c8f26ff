#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/executor.h"
#include "core/protocol/tavrel_message.h"
#include "platform/net/socket_factory.h"
#include "tools/tavrel-client/file_lane_client.h"
#include "tools/tavrel-client/tavrel_client.h"

namespace tavrel {

// The device's side of files the host sends: once the LAN session is armed it asks for a file
// lane and dials it; it accepts each offered file into a folder, writes the chunks that arrive
// (on the lane or the control connection) in order, confirms progress so the host's window
// moves on, and checks the SHA-256 at the end.
//
// On the client's executor only. Reports go to `report`, one line each.
class FileReceiver {
 public:
  // Confirms progress each time this many more bytes arrived.
  static constexpr std::uint64_t kConfirmEveryBytes = 256 * 1024;

  // Without a folder, files the host offers are refused; a mirrored clipboard is still taken.
  FileReceiver(SocketFactory& sockets, Executor& executor, std::shared_ptr<TavrelClient> client, std::string host,
               std::optional<std::filesystem::path> folder, std::function<void(const std::string&)> report);
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // The LAN session is armed: ask for a lane.
  void armed();
  // Once the lane is open, ask the host for the files selected on it.
  void askForSelectedFilesWhenOpen() { asksForSelectedFiles_ = true; }
  // A message from the host's control connection; false when it is not a file message.
  bool handle(const TavrelMessage& message);
  void cancel();
  // Called once the lane is open (the sender starts then).
  void whenLaneOpen(std::function<void()> opened) { laneOpened_ = std::move(opened); }
  // The host's statuses of this device's own transfers (not of files it receives) go here.
  void onSendStatus(std::function<void(const msg::FileStatus&)> listener) { sendStatus_ = std::move(listener); }
  // The open lane, if any.
  const std::shared_ptr<FileLaneClient>& lane() const { return lane_; }

 private:
  struct Incoming {
    Uuid transfer;
    std::string name;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    std::uint64_t confirmed = 0;
    std::ofstream out;
    crypto::Sha256 digest;
    // A mirrored clipboard arrives in memory.
    bool mirror = false;
    std::string text;
  };

  void dialLane(const msg::FileLaneGrant& grant);
  void offered(const msg::FileOffer& offer);
  void chunk(const msg::FileChunk& chunk);
  void ended(const msg::FileEnd& end);
  void status(const Uuid& transfer, FileTransferState state, std::uint64_t bytes, std::string text = {});
  void fail(const std::string& why);

  SocketFactory& sockets_;
  Executor& executor_;
  std::shared_ptr<TavrelClient> client_;
  std::string host_;
  std::optional<std::filesystem::path> folder_;
  std::function<void(const std::string&)> report_;
  std::function<void()> laneOpened_;
  std::function<void(const msg::FileStatus&)> sendStatus_;
  std::shared_ptr<FileLaneClient> lane_;
  bool asksForSelectedFiles_ = false;
  std::optional<Incoming> incoming_;
  // Lane messages that overtook their offer on the control connection, kept up to a bound.
  static constexpr std::size_t kEarlyBytesCap = 4 * 1024 * 1024;
  std::vector<TavrelMessage> early_;
  std::size_t earlyBytes_ = 0;
};

}  // namespace tavrel
