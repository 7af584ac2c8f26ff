#pragma once

#include <cstdint>
#include <optional>

#include "core/protocol/tavrel_p2p_constants.h"

namespace tavrel {

// How the peer-to-peer endpoint reaches its home relay. `refused`: the relay answers and
// turns this host's access token away, so no connection code is offered.
enum class RelayReach : std::uint8_t { waiting, reached, unreachable, refused };

// A client's current path: relayed, or direct with the scope and family its address gives.
struct RemotePathKind {
  bool isRelay = false;
  std::optional<TavrelP2PConstants::DirectPathScope> scope;
  std::optional<TavrelP2PConstants::DirectPathFamily> family;
  bool operator==(const RemotePathKind&) const = default;
};

// One remote session's paths, told when the client ends.
struct RemoteSessionSummary {
  bool everDirect = false;
  std::optional<TavrelP2PConstants::DirectPathScope> scope;    // of the first direct path
  std::optional<TavrelP2PConstants::DirectPathFamily> family;  // of the first direct path
  std::optional<double> timeToDirect;                          // seconds from the control stream
  double directSeconds = 0;
  double relaySeconds = 0;
  std::int64_t pathSwitches = 0;
  bool operator==(const RemoteSessionSummary&) const = default;
};

// The endpoint's connections: opened, and of those the ones that became direct.
struct HolepunchTally {
  std::uint32_t direct = 0;
  std::uint32_t opened = 0;
  bool operator==(const HolepunchTally&) const = default;
};

}  // namespace tavrel
