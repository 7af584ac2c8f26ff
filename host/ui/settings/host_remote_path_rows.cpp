#include "host/ui/settings/host_remote_path_rows.h"

#include <algorithm>
#include <cstdio>

namespace tavrel {

std::string HostRemotePathRows::placeText(std::optional<Scope> scope, std::optional<Family> family) {
  std::string text = !scope ? "unknown network" : *scope == Scope::lan ? "same network" : "over the internet";
  if (family) text += *family == Family::v4 ? " (IPv4)" : " (IPv6)";
  return text;
}

std::string HostRemotePathRows::pathText(const RemotePathKind& kind) {
  if (kind.isRelay) return "Relayed";
  return "Direct · " + placeText(kind.scope, kind.family);
}

std::string HostRemotePathRows::summaryText(const RemoteSessionSummary& summary) {
  if (!summary.everDirect) return "Relayed the whole time";
  const std::string place = placeText(summary.scope, summary.family);
  if (!summary.timeToDirect) return "Direct · " + place;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", *summary.timeToDirect);
  return "Direct after " + std::string(seconds) + "s · " + place;
}

std::vector<HostRemotePathRows::Line> HostRemotePathRows::rows(const std::map<HostClientID, RemotePathKind>& kinds,
                                                               const std::optional<HolepunchTally>& tally,
                                                               const std::optional<RemoteSessionSummary>& summary) {
  std::vector<Line> clients;
  for (const auto& [id, kind] : kinds) clients.emplace_back(id.shortID(), pathText(kind));
  std::stable_sort(clients.begin(), clients.end(), [](const Line& a, const Line& b) { return a.first < b.first; });
  if (tally) {
    clients.emplace_back("Holepunched",
                         std::to_string(tally->direct) + " of " + std::to_string(tally->opened) + " sessions");
  }
  if (summary) clients.emplace_back("Last session", summaryText(*summary));
  return clients;
}

}  // namespace tavrel
