#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "platform/net/net_endpoint.h"
#include "platform/net/net_error.h"
#include "platform/net/network_parameters.h"

namespace tavrel {

// A UDP socket: connected to one peer (the media route to a client), or bound to a local
// address to talk to anyone (sendTo, and receives that name their sender).
//
// Life: a SocketFactory's udpConnect() or udpBind() makes the socket at once (failures are
// their errors). Set the
// handlers, then start(executor): the socket reports `ready` and a first path update
// (usable). It fails only when the socket itself breaks.
//
// The path: Linux has no per-socket path monitor, so the path is judged by what the socket
// reports. A send or receive that meets "network unreachable", "host unreachable" or "network
// down" makes the path unusable with the problem `notAvailable`; "connection refused" (the
// peer's port is closed, reported by ICMP) and a firewall's "operation not permitted" make
// it unusable with `other`. A later successful send makes it usable again, except after a
// refusal, where only a datagram from the peer does (sends succeed while nobody listens).
// These errors never end the socket, and a receive in progress keeps waiting through them.
//
// Sends go out in order. When the kernel's buffer is full they wait here and leave as it
// drains; a completion runs once the kernel took the datagram or refused it (a too-large
// datagram, say). Sends and receives asked for before start() wait for it.
//
// Handlers run on the executor given to start(); cancel() and destruction follow
// TcpConnection's rules (no handler after cancel(), `cancelled` not reported, safe to drop
// from a handler, handlers must not own the socket). All members are safe from any thread.
class UdpConnection {
 public:
  enum class State : std::uint8_t { setup, ready, failed, cancelled };
  enum class PathStatus : std::uint8_t { usable, unusable };
  enum class PathProblem : std::uint8_t { none, notAvailable, other };
  struct PathUpdate {
    PathStatus status = PathStatus::usable;
    PathProblem problem = PathProblem::none;
    std::optional<NetError> cause;  // the system error behind an unusable path
    bool operator==(const PathUpdate&) const = default;
  };

  using StateHandler = std::function<void(State, const std::optional<NetError>&)>;
  using PathHandler = std::function<void(const PathUpdate&)>;
  using SendCompletion = std::move_only_function<void(const std::optional<NetError>&)>;
  // One datagram and its sender; or, when the socket failed, no bytes and the error.
  using ReceiveHandler =
      std::move_only_function<void(ByteBuffer, const NetEndpoint& from, const std::optional<NetError>&)>;

  UdpConnection() = default;
  virtual ~UdpConnection() = default;
  UdpConnection(const UdpConnection&) = delete;
  UdpConnection& operator=(const UdpConnection&) = delete;

  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setPathHandler(PathHandler handler) = 0;
  // Only the first call counts.
  virtual void start(Executor& executor) = 0;

  // To the connected peer; on a bound socket it fails with "destination address required".
  virtual void send(ByteBuffer datagram, SendCompletion completion = nullptr) = 0;
  virtual void sendTo(const NetEndpoint& destination, ByteBuffer datagram, SendCompletion completion = nullptr) = 0;
  // One datagram to the connected peer made of `head` then `tail`, handed to the kernel as
  // they are (a gather write), so a header and a slice of a larger message need not be joined.
  virtual void sendParts(ByteBuffer head, ByteBuffer tail, SendCompletion completion = nullptr) = 0;
  // Several such datagrams to the connected peer, in order, after any earlier sends; a socket
  // that can hands them to the kernel together (one system call for many). True when the
  // kernel took the last of them during the call: `lastDone` is then dropped unrun, the
  // caller knowing already, so the common case costs no hop to the owner. Otherwise (some
  // wait for the buffer to drain, or the last was refused) false, and `lastDone` runs once,
  // with the last datagram's outcome. An empty batch sends nothing (true). The default sends
  // them one by one and answers false.
  struct Parts {
    ByteBuffer head;
    ByteBuffer tail;
  };
  virtual bool sendBatch(std::vector<Parts> datagrams, SendCompletion lastDone = nullptr);
  // Completes with the next datagram. Receives queue up and complete in order.
  virtual void receive(ReceiveHandler handler) = 0;
  // One datagram of a batch, read where it lies: `bytes` and `from` stay valid only while the
  // batch handler runs.
  struct Received {
    ByteView bytes;
    const NetEndpoint* from = nullptr;
  };
  // Completes with the datagrams the kernel holds, at least one and at most
  // `maxReceiveBatch`, in arrival order; or, when the socket failed, with none and the error.
  // A socket that can reads them in one call into its own buffer, so a burst costs one hop to
  // the owner and no allocation per datagram. Queued in order with receive(). The default
  // takes one datagram through receive().
  static constexpr std::size_t maxReceiveBatch = 16;
  using BatchReceiveHandler = std::move_only_function<void(std::span<const Received>, const std::optional<NetError>&)>;
  virtual void receiveBatch(BatchReceiveHandler handler);

  virtual void cancel() = 0;

  virtual State state() const = 0;
  virtual PathUpdate path() const = 0;
  virtual std::optional<NetEndpoint> remoteEndpoint() const = 0;
  virtual NetEndpoint localEndpoint() const = 0;
  virtual const UdpParameters& parameters() const = 0;
  // The buffer sizes the kernel granted, as it reports them (Linux reports twice the usable
  // payload room: half is its own bookkeeping).
  virtual int grantedSendBufferBytes() const = 0;
  virtual int grantedReceiveBufferBytes() const = 0;
};

std::string_view udpPathProblemName(UdpConnection::PathProblem problem);

}  // namespace tavrel
