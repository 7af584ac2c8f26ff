#include "host/services/client_log_collector.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/unicode_text.h"
#include "platform/storage/file_info.h"
#include "platform/storage/file_landing.h"

namespace tavrel {

std::shared_ptr<HostClientLogCollectorService> HostClientLogCollectorService::make(Environment environment) {
  return std::shared_ptr<HostClientLogCollectorService>(new HostClientLogCollectorService(std::move(environment)));
}

void HostClientLogCollectorService::prune(const std::filesystem::path& folder) {
  const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  pruneFolder(folder, now);
}

void HostClientLogCollectorService::pruneFolder(const std::filesystem::path& folder, double now) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  struct Log {
    std::filesystem::path path;
    double modified = 0;
  };
  std::vector<Log> logs;
  for (const auto& entry : entries) {
    const auto info = FileInfo::of(entry.path());
    if (!info || info->kind != FileInfo::Kind::regular) continue;
    const auto extension = entry.path().extension();
    if (extension == ".log") {
      logs.push_back({entry.path(), info->modified()});
    } else if ((extension == ".part" || extension == ".result") && info->modified() < now - kStalePieceAge) {
      (void)FileLanding::remove(entry.path());
    }
  }
  if (logs.size() <= kKeptLogs) return;
  std::sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) { return a.modified > b.modified; });
  for (std::size_t i = kKeptLogs; i < logs.size(); ++i) (void)FileLanding::remove(logs[i].path);
}

std::optional<std::filesystem::path> HostClientLogCollectorService::askedFolder(HostClientID client) {
  const auto found = asked_.find(client);
  if (found == asked_.end()) return std::nullopt;
  return found->second;
}

void HostClientLogCollectorService::forget(HostClientID client) {
  if (auto found = pending_.find(client); found != pending_.end()) {
    found->second.cancel();
    pending_.erase(found);
  }
  asked_.erase(client);
}

void HostClientLogCollectorService::scheduleCollection(HostClientID client, const std::string& deviceLabel) {
  requireOn(env_.main);
  if (pending_.contains(client) || asked_.contains(client)) return;
  pending_[client] = env_.main.postAfter(env_.delay, [weak = weak_from_this(), client, deviceLabel] {
    auto self = weak.lock();
    if (!self) return;
    self->pending_.erase(client);
    self->collectNow(client, deviceLabel);
  });
}

void HostClientLogCollectorService::collectNow(HostClientID client, const std::string& deviceLabel) {
  requireOn(env_.main);
  if (auto found = pending_.find(client); found != pending_.end()) {
    found->second.cancel();
    pending_.erase(found);
  }
  const auto folder = env_.folderFor ? env_.folderFor(deviceLabel) : std::nullopt;
  if (!folder) {
    TavrelLogSink::emit("TavrelMac:client=%@ clientlog not asked — no folder for %@", client.shortID(),
                        loggableText(deviceLabel, 64));
    return;
  }
  asked_[client] = *folder;
  std::vector<SessionLogHolding> have;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(*folder, error)) {
    if (entry.path().extension() != ".log") continue;
    const auto info = FileInfo::of(entry.path());
    if (!info || info->kind != FileInfo::Kind::regular) continue;
    have.push_back({entry.path().filename().string(), info->size});
  }
  std::sort(have.begin(), have.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  TavrelLogSink::emit("TavrelMac:client=%@ clientlog asked have=%d folder=%@", client.shortID(),
                      static_cast<int>(have.size()), folder->filename().string());
  if (send) send(msg::RequestSessionLogs{std::move(have)}, client);
}

}  // namespace tavrel
