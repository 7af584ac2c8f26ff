#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/ports/host_client_id.h"
#include "host/ports/remote_path_records.h"

namespace tavrel {

// How Remote connections reach this computer, as the Diagnostics tab lists them: each Remote
// client's current path, the hole-punch tally and the last Remote session's summary. Pure.
class HostRemotePathRows {
 public:
  using Scope = TavrelP2PConstants::DirectPathScope;
  using Family = TavrelP2PConstants::DirectPathFamily;
  using Line = std::pair<std::string, std::string>;  // label, value

  // "same network (IPv4)", "over the internet", "unknown network (IPv6)", ...
  static std::string placeText(std::optional<Scope> scope, std::optional<Family> family);
  static std::string pathText(const RemotePathKind& kind);
  static std::string summaryText(const RemoteSessionSummary& summary);
  // The clients' rows by short id ascending, then "Holepunched" and "Last session" when held.
  static std::vector<Line> rows(const std::map<HostClientID, RemotePathKind>& kinds,
                                const std::optional<HolepunchTally>& tally,
                                const std::optional<RemoteSessionSummary>& summary);
};

}  // namespace tavrel
