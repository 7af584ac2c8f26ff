#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "platform/p2p/p2p.h"
#include "platform/p2p/quic/quic_limits.h"

namespace tavrel {

struct QuicP2PNetworkOptions {
  // Binds only this address (and advertises only it) instead of the wildcard addresses of
  // both families: tests keep their traffic on "127.0.0.1" this way.
  std::optional<std::string> onlyHost;
  // The bounds of every endpoint; the datagram queue and datagram support come from the
  // bind's own options.
  quic::QuicLimits limits;
  // Where the endpoints' log lines go (hole punching, paths lost): one line per call, from
  // their own threads. None: nowhere.
  std::function<void(std::string)> log;
};

// The peer-to-peer network over real UDP: QUIC on ngtcp2 with GnuTLS, each endpoint on its
// own sockets (IPv4 and IPv6) and thread, peers proved by their Ed25519 node keys.
// `executor` runs the backend's own bookkeeping (the accept pumps) and must outlive the
// network and its endpoints. An endpoint with a relay map registers with its home relay
// (online() answers once it has); connect() tries the address's direct addresses, then the
// relay the ticket names, and a relayed connection moves to a direct path when hole
// punching opens one, and back through the relay when that path goes silent.
std::shared_ptr<P2PNetwork> makeQuicP2PNetwork(Executor& executor, QuicP2PNetworkOptions options = {});
// The same over an executor the network keeps alive as long as it lives itself: for a program
// whose last bind may still be running, holding the network, while the program ends.
std::shared_ptr<P2PNetwork> makeQuicP2PNetwork(std::shared_ptr<Executor> executor, QuicP2PNetworkOptions options);

}  // namespace tavrel
