#pragma once

#include <filesystem>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <vector>

#include "base/executor.h"
#include "base/first_answer.h"
#include "base/task.h"
#include "host/ports/client_services.h"
#include "host/services/folder_packer.h"

namespace tavrel {

// Sends files from this machine to one client: offers each file on the client's control
// connection, then writes it into the file stream the session opens (the LAN file lane, the
// control connection or a peer-to-peer stream) in pieces of the stream's size, and ends it
// with the file's SHA-256. One send per client at a time. A folder is packed first, off the
// main actor on the service's own queue ("quolm.tavrel.filesend.pack"), into a ZIP archive in
// the private temporary folder (FolderPacker), offered under its name with ".zip" and removed
// once its send ends, however it ends; a folder that cannot be packed is skipped with a line in
// the log and a refusal the client shows, and the next file goes on.
//
// Main actor only; the send's task holds the service weakly.
class HostFileSendService final : public HostFileSendServicePort,
                                  public std::enable_shared_from_this<HostFileSendService> {
 public:
  static std::shared_ptr<HostFileSendService> make(Executor& main, QueueFactory& queues,
                                                   std::filesystem::path temporaryFolder) {
    return std::shared_ptr<HostFileSendService>(
        new HostFileSendService(main, queues.makeQueue("quolm.tavrel.filesend.pack"), std::move(temporaryFolder)));
  }

  void send(const std::vector<std::filesystem::path>& files, HostClientID client, FileOfferPurpose purpose) override;
  bool noteStatus(const msg::FileStatus& status, Uuid transferID, HostClientID client) override;
  // The client is gone: its send stops.
  void peerDropped(HostClientID client) override;
  bool isSending(HostClientID client) const override { return sending_.contains(client); }
  // The packer of folders; a test reaches its hook through it.
  FolderPacker& packer() { return packer_; }

 private:
  HostFileSendService(Executor& main, std::unique_ptr<SerialExecutor> packQueue, std::filesystem::path temporaryFolder)
      : main_(main), packQueue_(std::move(packQueue)), packer_(std::move(temporaryFolder)) {}
  struct Sending {
    Uuid transfer;
    TaskHandle task;
  };
  // How one path of a send ended: sent, skipped (the next goes on) or given up (the send ends).
  enum class Outcome : std::uint8_t { sent, skipped, stopped };
  using Packing = std::expected<std::shared_ptr<PackedFolder>, FolderPackError>;

  static Task<void> run(std::weak_ptr<HostFileSendService> weak, HostClientID client,
                        std::vector<std::filesystem::path> files, FileOfferPurpose purpose);
  static Task<Outcome> sendPath(std::weak_ptr<HostFileSendService> weak, HostClientID client,
                                std::filesystem::path path, FileOfferPurpose purpose);
  static Task<bool> sendOne(std::weak_ptr<HostFileSendService> weak, HostClientID client,
                            std::filesystem::path file, std::string name, FileOfferPurpose purpose);
  FirstAnswer<Packing> pack(const std::filesystem::path& folder);

  Executor& main_;
  std::unique_ptr<SerialExecutor> packQueue_;
  FolderPacker packer_;
  std::map<HostClientID, Sending> sending_;
};

}  // namespace tavrel
