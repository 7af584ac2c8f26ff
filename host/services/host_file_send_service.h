#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "base/executor.h"
#include "base/task.h"
#include "host/ports/client_services.h"

namespace tavrel {

// Sends files from this machine to one client: offers each file on the client's control
// connection, then writes it into the file stream the session opens (the LAN file lane, the
// control connection or a peer-to-peer stream) in pieces of the stream's size, and ends it
// with the file's SHA-256. One send per client at a time. A folder is not packed yet: it is
// refused with a line in the log.
//
// Main actor only; the send's task holds the service weakly.
class HostFileSendService final : public HostFileSendServicePort,
                                  public std::enable_shared_from_this<HostFileSendService> {
 public:
  static std::shared_ptr<HostFileSendService> make(Executor& main) {
    return std::shared_ptr<HostFileSendService>(new HostFileSendService(main));
  }

  void send(const std::vector<std::filesystem::path>& files, HostClientID client, FileOfferPurpose purpose) override;
  bool noteStatus(const msg::FileStatus& status, Uuid transferID, HostClientID client) override;
  // The client is gone: its send stops.
  void peerDropped(HostClientID client) override;
  bool isSending(HostClientID client) const { return sending_.contains(client); }

 private:
  explicit HostFileSendService(Executor& main) : main_(main) {}
  struct Sending {
    Uuid transfer;
    TaskHandle task;
  };
  static Task<void> run(std::weak_ptr<HostFileSendService> weak, HostClientID client,
                        std::vector<std::filesystem::path> files, FileOfferPurpose purpose);
  static Task<bool> sendOne(std::weak_ptr<HostFileSendService> weak, HostClientID client,
                            std::filesystem::path file, FileOfferPurpose purpose);

  Executor& main_;
  std::map<HostClientID, Sending> sending_;
};

}  // namespace tavrel
