#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/manual_scheduler.h"
#include "platform/net/socket_factory.h"

namespace tavrel {

// An in-memory network on a ManualScheduler: hosts with one address each, TCP listeners and
// streams, UDP sockets, all moving in virtual time, so a test of a transport never sleeps and
// runs the same way every time. Sockets keep the rules of their interfaces (handlers on the
// executor given to start(), in order, none after cancel()).
//
// What it models, as a host would see it:
// - Addresses and ports: host(address) gives that host's SocketFactory. Binding "", "0.0.0.0",
//   "::", "127.0.0.1", "::1" or the host's own address binds the host's address; another
//   address fails with "address not available". Port 0 takes the next free port from 49152
//   up, round and round; a taken port fails with "address in use". TCP and UDP have separate port spaces. Dialling
//   "127.0.0.1", "::1" or "localhost" reaches the dialler's own host.
// - Connection setup: a dial reaches a listener one latency later, and is ready one more
//   latency later; no listener refuses it ("connection refused"); an unreachable host lets it
//   fail after the connection timeout ("timed out"). A listener not yet started holds the
//   connections that reach it until it starts.
// - Streams with backpressure: a send is taken (its completion runs) once it fits in the
//   sender's send buffer; bytes move on to the receiver's buffer one latency later while it
//   has room, and leave it as the receiver reads. A receiver that never reads therefore stops
//   the sender: unsentBytes() grows and completions wait.
// - Close and errors: cancel() is a close: bytes already sent still arrive, then the peer
//   reads the end of the stream; sending to a closed peer fails with "connection reset".
//   resetConnections() fails both ends at once with "connection reset by peer".
// - Datagrams: delivered one latency later to the socket bound at the destination, in order;
//   larger than maxDatagramBytes fails the send ("message too long"); a receiver holding
//   receiveQueueDatagrams unread datagrams drops the rest. A connected socket only receives
//   from its peer, and learns of a closed port at the peer ("connection refused", path
//   unusable) and of an unreachable host ("host unreachable"), as Linux reports them.
//
// The network runs its own steps as tasks on the scheduler; the scheduler must outlive it
// and the network every socket it made. All members are safe from any thread.
class SimNetwork {
 public:
  struct Options {
    double latency = 0.0005;  // one way, seconds
    // Like Linux's grown send buffers: more than a sender paces itself to.
    std::size_t tcpSendBufferBytes = 1024 * 1024;
    std::size_t tcpReceiveBufferBytes = 256 * 1024;
    std::size_t maxDatagramBytes = 65'507;
    std::size_t receiveQueueDatagrams = 256;
  };

  // Given each listen(); an error refuses it (tests make listeners that cannot be made).
  using ListenFault = std::function<std::optional<NetError>(const std::string& address, const TcpListener::Options&)>;
  // Given each datagram as it leaves; false loses it.
  struct Datagram {
    NetEndpoint from;
    NetEndpoint to;
    std::size_t size = 0;
  };
  using DatagramFilter = std::function<bool(const Datagram&)>;

  explicit SimNetwork(ManualScheduler& scheduler);
  SimNetwork(ManualScheduler& scheduler, Options options);
  ~SimNetwork();
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // The factory of the host at `address` (made on first use; lives as long as the network).
  SocketFactory& host(const std::string& address);

  // Packets to and from `address` are lost while set.
  void setUnreachable(const std::string& address, bool unreachable);
  // Fails every TCP connection with an end at `address`, both ends, with "connection reset".
  void resetConnections(const std::string& address);
  // Fails every running listener at `address` with `error`.
  void failListeners(const std::string& address, NetError error);
  void setListenFault(ListenFault fault);
  void setDatagramFilter(DatagramFilter filter);

  // Datagrams lost so far (filtered, unreachable, no socket, or a full receive queue).
  std::size_t lostDatagrams() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tavrel
