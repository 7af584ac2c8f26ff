#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "host/ports/client_services.h"

namespace tavrel {

// Collects the session logs of the clients: a while
// after a client is ready (or at once when asked to), it picks the client's folder among the
// per-device copies (SessionLogs/Clients/<device label>), remembers it for that connection and
// sends `requestSessionLogs` naming every log the folder already holds and its size, so the
// client offers only what is new. The file-drop service lands the logs in that folder and
// calls `prune` after each save.
//
// Main actor only.
class HostClientLogCollectorService final : public HostClientLogCollector,
                                             public std::enable_shared_from_this<HostClientLogCollectorService> {
 public:
  struct Environment {
    Executor& main;
    // The folder of a device label, made; none when it cannot be had.
    std::function<std::optional<std::filesystem::path>(const std::string& deviceLabel)> folderFor;
    // Seconds from a client's readiness to the request.
    double delay = 15.0;
  };

  static constexpr std::size_t kKeptLogs = 10;
  static constexpr double kStalePieceAge = 86'400;

  static std::shared_ptr<HostClientLogCollectorService> make(Environment environment);

  void prune(const std::filesystem::path& folder) override;
  std::optional<std::filesystem::path> askedFolder(HostClientID client) override;
  void forget(HostClientID client) override;
  void scheduleCollection(HostClientID client, const std::string& deviceLabel) override;
  void collectNow(HostClientID client, const std::string& deviceLabel) override;

  // Keeps the `kKeptLogs` newest ".log" files in the folder and removes ".part" and ".result"
  // files last changed before `now` less a day; errors are ignored.
  static void pruneFolder(const std::filesystem::path& folder, double now);
  bool isPending(HostClientID client) const { return pending_.contains(client); }

 private:
  explicit HostClientLogCollectorService(Environment environment) : env_(std::move(environment)) {}

  Environment env_;
  std::map<HostClientID, TimerHandle> pending_;
  std::map<HostClientID, std::filesystem::path> asked_;
};

}  // namespace tavrel
