#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/executor.h"
#include "platform/p2p/p2p.h"

namespace tavrel {

// One kind of path between two endpoints: through a relay, or direct.
struct SimPathSettings {
  double rttSeconds = 0.02;
  double bandwidthBytesPerSecond = 12'500'000;  // 100 Mbit/s
  double loss = 0;                              // chance that a packet is lost, 0 to 1
  std::size_t mtu = 1280;                       // bytes of a packet; a datagram takes mtu - 80
  bool up = true;
  bool operator==(const SimPathSettings&) const = default;
};

// What every connection made afterwards uses.
struct SimLinkSettings {
  std::size_t streamWindow = 1 << 20;        // receive window of one stream
  std::size_t connectionWindow = 16 << 20;   // receive window of the connection
  std::size_t sendBuffer = 64 << 10;         // unsent bytes a stream holds before writeAll waits
  std::size_t initialCwnd = 12'000;
  std::size_t maxCwnd = 16 << 20;            // the congestion window never grows past this
  std::size_t maxStreams = 100;              // streams of each kind a peer may have open
  std::size_t datagramReceiveQueue = 128;    // datagrams kept unread; the oldest go first
  double idleTimeout = 30.0;                 // without any path, both ends close (timed out)
  double handshakeTimeout = 10.0;            // a dial that is not answered fails
  double holepunchDelay = 0.5;               // a relayed connection finds its direct path
  bool operator==(const SimLinkSettings&) const = default;
};

// An in-memory peer-to-peer network for tests: machines with addresses, relays that come and
// go, and connections whose packets cross a relayed or a direct path with its own delay,
// bandwidth, loss and packet size. Connections have a congestion window (slow start, halved
// on loss), retransmit what was lost, serve streams by priority (higher first, FIFO among
// equal ones), and apply flow control, so a reader that does not read backs the writer up.
//
// Everything happens on `executor`'s clock: on a ManualScheduler a run is deterministic for a
// given seed (the seed drives loss). Safe from any thread; the executor must outlive the net
// and everything made from it.
class SimNet {
 public:
  SimNet(Executor& executor, std::uint64_t seed);
  ~SimNet();
  SimNet(const SimNet&) = delete;
  SimNet& operator=(const SimNet&) = delete;

  // The machine of that name, made on first use. Its IP addresses default to 10.77.0.N and
  // fd77::N (N counts machines from 1); the second form sets them (only on first use).
  std::shared_ptr<P2PNetwork> machine(const std::string& name);
  std::shared_ptr<P2PNetwork> machine(const std::string& name, std::vector<std::string> ipAddresses);

  // A relay that endpoints naming its URL in their relay map can make their home.
  void addRelay(const std::string& url, SimPathSettings path = {});
  // Changes a relay's path; `up` false takes the relay away: endpoints lose it (online()
  // waits again) and connections on it move to their direct path, or wait.
  void setRelayPath(const std::string& url, SimPathSettings path);
  void setRelayUp(const std::string& url, bool up);
  // The one access token the relay takes from now on (none: any); endpoints whose map gives
  // it another are refused ("bad access token", P2PEndpoint::relayRefusal).
  void requireRelayToken(const std::string& url, std::optional<std::string> token);
  // The direct path between any two machines.
  void setDirectPath(SimPathSettings path);
  void setLinkSettings(SimLinkSettings settings);

  // Another program holds (or lets go of) a UDP socket on a machine, e.g. "0.0.0.0:4433".
  void holdSocket(const std::string& machine, const std::string& socket);
  void releaseSocket(const std::string& machine, const std::string& socket);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tavrel
