#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "platform/net/net_endpoint.h"
#include "platform/net/net_error.h"
#include "platform/net/network_parameters.h"

namespace tavrel {

class TcpListener;

// What the kernel holds for a connection's sends, plus what this object still queues.
struct TcpSendQueue {
  std::size_t pendingBytes = 0;         // handed to send() and not yet taken by the kernel
  std::size_t unsentBytes = 0;          // in the kernel, not yet put on the wire (SIOCOUTQNSD)
  std::size_t unacknowledgedBytes = 0;  // in the kernel, unsent or unacknowledged (SIOCOUTQ)
  std::size_t sendBufferBytes = 0;      // the kernel's send buffer (SO_SNDBUF as it reports it)
  bool operator==(const TcpSendQueue&) const = default;
};

// The options a connected socket really has, as the kernel reports them.
struct TcpSocketOptions {
  bool noDelay = false;
  bool keepalive = false;
  int keepaliveIdleSeconds = 0;
  int keepaliveIntervalSeconds = 0;
  int keepaliveCount = 0;
  int typeOfService = 0;  // the IP TOS byte
  int sendBufferBytes = 0;
  int notSentLowWaterBytes = 0;  // TCP_NOTSENT_LOWAT; 0 when not set
  bool operator==(const TcpSocketOptions&) const = default;
};

// One TCP connection: dialled to a host and port, or accepted by a TcpListener.
//
// Life: made in `setup`; set the state handler, then start(executor). A dial then reports
// `preparing`, and `ready` once connected, or `failed` (refused, unreachable, or "timed out"
// after the parameters' connection timeout). An accepted connection is connected already
// and reports `ready` at start. A connection that is ready fails when the socket reports an
// error (a reset, a failed send); the peer closing its side is not a failure but the end of
// the stream, seen by receive() as isComplete.
//
// Every handler and completion runs on the executor given to start(), one at a time, in the
// order the events happened. Sends complete in the order they were made. Sends and receives
// asked for before the connection is ready wait for it.
//
// cancel() closes the socket at once. Once it has returned, no handler or completion of
// this connection starts (pending ones are destroyed uncalled); to be sure none is running
// meanwhile, call it on the executor. The state reads `cancelled` afterwards, but that state
// is not reported to the handler: whoever cancels already knows. Destroying the last
// shared_ptr cancels the connection, which may be done from inside one of its handlers.
// Handlers stored in a connection must not own it (capture a weak_ptr or compare raw
// pointers), or it lives, and stays open, until cancelled.
//
// All members are safe to call from any thread. Connections come from a SocketFactory
// (platform/net/socket_factory.h): the real sockets' or the in-memory network's; both keep
// these rules.
class TcpConnection {
 public:
  enum class State : std::uint8_t { setup, preparing, waiting, ready, failed, cancelled };
  // The error is set for `failed` (and for `waiting`, which this backend does not use).
  using StateHandler = std::function<void(State, const std::optional<NetError>&)>;
  // nullopt: the kernel took every byte. An error: the connection failed, the bytes are lost.
  using SendCompletion = std::move_only_function<void(const std::optional<NetError>&)>;
  // Bytes received (possibly empty), whether the peer closed its side after them, and the
  // error that ended the connection, if one did.
  using ReceiveHandler = std::move_only_function<void(ByteBuffer, bool isComplete, const std::optional<NetError>&)>;

  TcpConnection() = default;
  virtual ~TcpConnection() = default;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // May be replaced at any time; a replaced handler gets no further state.
  virtual void setStateHandler(StateHandler handler) = 0;
  // Only the first call counts.
  virtual void start(Executor& executor) = 0;

  // The completion may be null (nothing to learn from the send).
  virtual void send(ByteBuffer bytes, SendCompletion completion = nullptr) = 0;
  // Completes with at least `minimum` and at most `maximum` bytes, or fewer when the stream
  // ends or fails first. Receives queue up and complete in order. After the end of the
  // stream every receive completes at once with no bytes and isComplete.
  virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) = 0;

  virtual void cancel() = 0;

  virtual State state() const = 0;
  virtual const TcpParameters& parameters() const = 0;
  // The peer: the connected address, or for a dial not yet connected the address asked for.
  virtual std::optional<NetEndpoint> remoteEndpoint() const = 0;
  virtual std::optional<NetEndpoint> localEndpoint() const = 0;

  // Bytes still waiting to leave this host: queued here plus the kernel's unsent bytes
  // (SIOCOUTQNSD; where the kernel lacks it, everything not yet acknowledged). For pacing.
  // nullopt while no connected socket exists (not yet ready, failed or cancelled).
  virtual std::optional<std::size_t> unsentBytes() const = 0;
  virtual std::optional<TcpSendQueue> sendQueue() const = 0;
  virtual std::optional<TcpSocketOptions> socketOptions() const = 0;
};

std::string_view tcpConnectionStateName(TcpConnection::State state);

}  // namespace tavrel
