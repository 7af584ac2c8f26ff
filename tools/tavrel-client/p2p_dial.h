#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/p2p/p2p.h"
#include "platform/system/stop_signals.h"

namespace tavrel {

// What the text given to --p2p says: a connection ticket ("tvt1...") to dial, or a pairing
// code (the JSON the host shows while its pairing window is open) that also carries the
// secret which enrols this device; and the relay the ticket names, if any.
struct P2PDialTarget {
  std::string ticket;
  std::optional<std::string> enrollSecret;
  std::optional<std::string> relayURL;

  // A sentence for people when the text is neither.
  static std::expected<P2PDialTarget, std::string> fromCode(std::string_view code);
  // The relay to go through, with `token`: on the port its URL names, else 7842. None when the
  // ticket names no relay.
  std::optional<P2PRelay> relay(std::string token) const;
  bool operator==(const P2PDialTarget&) const = default;
};

// `tavrel-client --p2p CODE [--name N] [--seconds S] [screen and viewer options]`: dials the
// host of a connection ticket or pairing code over QUIC (through the relay the ticket names)
// with a fresh node key, runs the control connection (clientCaps, with the enrolment secret
// of a pairing code; heartbeats answered), prints what the host sends and, as a viewer, does
// with the video what the LAN viewer does; a stop signal ends the run early. Returns the
// program's exit status.
int runP2PDial(int argc, char** argv, StopSignals& stopSignals);

}  // namespace tavrel
