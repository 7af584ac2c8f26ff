#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/first_answer.h"
#include "platform/p2p/quic/quic_connection.h"
#include "platform/p2p/quic/quic_error.h"
#include "platform/p2p/quic/quic_limits.h"
#include "platform/p2p/relay_protocol.h"
#include "base/crypto/ed25519.h"

namespace tavrel::quic {

class QuicEndpointCore;
class QuicIoLoop;
struct QuicRelayTarget;

struct QuicEndpointConfig {
  Bytes nodeSecret;                 // 32 bytes, the Ed25519 seed
  std::vector<std::string> alpns;   // offered when dialling, agreed to when accepting
  std::string bindHost = "0.0.0.0"; // numeric
  std::uint16_t bindPort = 0;       // 0: the system chooses
  QuicLimits limits;
  std::function<void(std::string)> log;  // the endpoint's log lines, from its thread
};

// A QUIC endpoint on one UDP socket: it dials hosts and accepts clients, both proved by their
// Ed25519 node keys. Its connections live on its own thread. Members are safe from any thread.
class QuicEndpoint {
 public:
  static QuicResult<std::shared_ptr<QuicEndpoint>> bind(QuicEndpointConfig config);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  const std::string& identifier() const;
  std::uint16_t port() const;
  // The bound socket as "host:port" ("[::]:port" for IPv6).
  std::string boundSocket() const;

  // The next client whose handshake completed; none once the endpoint is closed.
  FirstAnswer<std::optional<QuicConnection>> acceptNext();
  // Dials `host:port` (numeric) and insists that the host proves `identifier`.
  // Offers `alpns` (none: the endpoint's own list).
  FirstAnswer<QuicResult<QuicConnection>> dial(const std::string& host, std::uint16_t port,
                                               const std::string& identifier, std::vector<std::string> alpns = {});
  // Registers with these relays (in order of preference) as `key`, and stays registered.
  void useRelays(std::vector<QuicRelayTarget> relays, crypto::Ed25519PrivateKey key);
  // True once registered with a relay that answered; false when the endpoint closes.
  FirstAnswer<bool> waitOnline();
  std::optional<std::string> homeRelay() const;
  std::optional<std::string> relayRefusal() const;
  // Dials the endpoint `target` through `relay`; the host must prove `identifier`.
  FirstAnswer<QuicResult<QuicConnection>> dialViaRelay(const QuicRelayTarget& relay, const relay::EndpointKey& target,
                                                       const std::string& identifier, std::vector<std::string> alpns = {});

  // Closes every connection (code 0) and stops; waits for the loop thread. Idempotent; not
  // from a completion of this endpoint.
  void close();
  // Stops at once without telling the peers, as a process that dies would.
  void vanish();
  bool isClosed() const;

  // name -> value; see QuicEndpointCore for the names.
  std::map<std::string, std::uint64_t> counters() const;

 private:
  QuicEndpoint() = default;
  std::atomic<bool> closed_{false};
  std::shared_ptr<QuicIoLoop> loop_;
  std::shared_ptr<QuicEndpointCore> core_;
};

}  // namespace tavrel::quic
