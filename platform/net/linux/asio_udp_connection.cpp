#include "platform/net/linux/asio_udp_connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <array>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/net/event_mailbox.h"
#include "platform/net/linux/asio_socket_support.h"

namespace tavrel {

using asio::ip::udp;
using State = AsioUdpConnection::State;
using PathProblem = AsioUdpConnection::PathProblem;
using PathStatus = AsioUdpConnection::PathStatus;
using PathUpdate = AsioUdpConnection::PathUpdate;

namespace {

// The largest UDP payload over IPv4 is 65,507 bytes; one buffer of 64 KiB takes any datagram.
constexpr std::size_t kReceiveBufferBytes = 65536;

std::optional<PathProblem> pathProblemOf(const std::error_code& raw) {
  const auto error = net_detail::normalized(raw);
  if (error.category() != std::system_category()) return std::nullopt;
  switch (error.value()) {
    case ENETUNREACH: case ENETDOWN: case EHOSTUNREACH: case EHOSTDOWN: case ENONET: case EADDRNOTAVAIL:
      return PathProblem::notAvailable;
    case ECONNREFUSED: case EPERM: case EACCES:
      return PathProblem::other;
    default:
      return std::nullopt;
  }
}

}  // namespace

struct AsioUdpConnection::Impl : std::enable_shared_from_this<Impl> {
  struct PendingDatagram {
    std::optional<udp::endpoint> destination;
    ByteBuffer bytes;
    SendCompletion done;
    ByteBuffer tail;  // sent right after `bytes` in the same datagram
  };

  Impl(asio::io_context& io, UdpParameters parameters) : socket(io), parameters(std::move(parameters)) {}

  udp::socket socket;  // guarded by `mutex`, as is everything below it
  const UdpParameters parameters;
  const std::shared_ptr<EventMailbox> mailbox = std::make_shared<EventMailbox>();
  std::optional<NetEndpoint> remote;
  NetEndpoint local;
  int grantedSend = 0;
  int grantedReceive = 0;

  mutable std::mutex mutex;
  State state = State::setup;
  bool started = false;
  std::optional<NetError> failure;
  PathUpdate path;
  std::shared_ptr<const StateHandler> stateHandler;
  std::shared_ptr<const PathHandler> pathHandler;

  std::deque<PendingDatagram> backlog;
  bool waitingWritable = false;

  std::deque<ReceiveHandler> receives;
  bool reading = false;
  Bytes scratch = Bytes(kReceiveBufferBytes);
  udp::endpoint sender;

  std::error_code open(const udp::endpoint& endpoint) {
    std::error_code error;
    socket.open(endpoint.protocol(), error);
    if (error) return error;
    socket.non_blocking(true, error);
    if (error) return error;
    const int fd = socket.native_handle();
    net_detail::applyTrafficClass(fd, endpoint.address().is_v6(), parameters.trafficClass);
    if (parameters.sendBufferBytes) net_detail::requestBufferSize(fd, SO_SNDBUF, *parameters.sendBufferBytes);
    if (parameters.receiveBufferBytes) net_detail::requestBufferSize(fd, SO_RCVBUF, *parameters.receiveBufferBytes);
    grantedSend = net_detail::readIntOption(fd, SOL_SOCKET, SO_SNDBUF);
    grantedReceive = net_detail::readIntOption(fd, SOL_SOCKET, SO_RCVBUF);
    return {};
  }

  void readLocalEndpoint() {
    std::error_code error;
    if (auto mine = socket.local_endpoint(error); !error) local = net_detail::toNetEndpoint(mine);
  }

  // ---- events

  void setStateLocked(State next, std::optional<NetError> error = std::nullopt) {
    state = next;
    mailbox->push([self = shared_from_this(), next, error = std::move(error)] {
      std::shared_ptr<const StateHandler> handler;
      {
        std::lock_guard lock(self->mutex);
        handler = self->stateHandler;
      }
      if (handler && *handler) (*handler)(next, error);
    });
  }

  void reportPathLocked(PathUpdate update) {
    if (update == path) return;
    path = update;
    mailbox->push([self = shared_from_this(), update = std::move(update)] {
      std::shared_ptr<const PathHandler> handler;
      {
        std::lock_guard lock(self->mutex);
        handler = self->pathHandler;
      }
      if (handler && *handler) (*handler)(update);
    });
  }

  void notePathErrorLocked(const std::error_code& error, PathProblem problem) {
    reportPathLocked(PathUpdate{PathStatus::unusable, problem, net_detail::netError(error)});
  }

  void noteSentLocked() {
    if (path.status == PathStatus::usable) return;
    // A refused port stays refused however many sends the kernel accepts.
    if (path.cause && path.cause->is(std::errc::connection_refused)) return;
    reportPathLocked(PathUpdate{});
  }

  void noteReceivedLocked() {
    if (path.status == PathStatus::unusable) reportPathLocked(PathUpdate{});
  }

  void failLocked(const NetError& error) {
    if (state == State::failed || state == State::cancelled) return;
    failure = error;
    std::error_code ignored;
    socket.close(ignored);
    setStateLocked(State::failed, error);
    for (auto& handler : receives) {
      mailbox->push([handler = std::move(handler), error]() mutable { handler(ByteBuffer(), NetEndpoint{}, error); });
    }
    receives.clear();
    for (auto& pending : backlog) {
      if (pending.done) mailbox->push([done = std::move(pending.done), error]() mutable { done(error); });
    }
    backlog.clear();
  }

  // ---- sending

  // False when the kernel's buffer is full and the datagram must wait.
  bool trySendLocked(PendingDatagram& pending) {
    std::error_code error;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(pending.bytes.data(), pending.bytes.size()),
                                                    asio::buffer(pending.tail.data(), pending.tail.size())};
    if (pending.destination) {
      socket.send_to(buffers, *pending.destination, 0, error);
    } else {
      socket.send(buffers, 0, error);
    }
    if (net_detail::isWouldBlock(error)) return false;
    if (!error) {
      noteSentLocked();
    } else if (auto problem = pathProblemOf(error)) {
      notePathErrorLocked(error, *problem);
    }
    if (pending.done) {
      std::optional<NetError> result;
      if (error) result = net_detail::netError(error);
      mailbox->push([done = std::move(pending.done), result = std::move(result)]() mutable { done(result); });
    }
    return true;
  }

  void flushBacklogLocked() {
    while (!backlog.empty()) {
      if (!trySendLocked(backlog.front())) {
        awaitWritableLocked();
        return;
      }
      backlog.pop_front();
    }
  }

  void awaitWritableLocked() {
    if (waitingWritable) return;
    waitingWritable = true;
    socket.async_wait(udp::socket::wait_write, [self = shared_from_this()](const std::error_code& error) {
      std::lock_guard lock(self->mutex);
      self->waitingWritable = false;
      if (self->state != State::ready) return;
      if (error && error != asio::error::operation_aborted) {
        self->failLocked(net_detail::netError(error));
        return;
      }
      self->flushBacklogLocked();
    });
  }

  void enqueueLocked(PendingDatagram pending) {
    if (state == State::ready && backlog.empty() && trySendLocked(pending)) return;
    backlog.push_back(std::move(pending));
    if (state == State::ready) awaitWritableLocked();
  }

  // ---- receiving

  void startReadLocked() {
    reading = true;
    socket.async_receive_from(asio::buffer(scratch), sender,
                              [self = shared_from_this()](const std::error_code& error, std::size_t count) {
                                self->onReceived(error, count);
                              });
  }

  void onReceived(const std::error_code& error, std::size_t count) {
    std::lock_guard lock(mutex);
    reading = false;
    if (state != State::ready) return;
    if (error) {
      if (error == asio::error::operation_aborted) return;
      if (auto problem = pathProblemOf(error)) {
        // An ICMP report about an earlier send, not a datagram: note it and keep waiting.
        notePathErrorLocked(error, *problem);
        startReadLocked();
        return;
      }
      failLocked(net_detail::netError(error));
      return;
    }
    noteReceivedLocked();
    mailbox->push([handler = std::move(receives.front()), bytes = ByteBuffer::copyOf({scratch.data(), count}),
                   from = net_detail::toNetEndpoint(sender)]() mutable {
      handler(std::move(bytes), from, std::nullopt);
    });
    receives.pop_front();
    if (!receives.empty()) startReadLocked();
  }

  void cancel() {
    std::vector<Closure> undelivered;
    std::deque<PendingDatagram> droppedSends;
    std::deque<ReceiveHandler> droppedReceives;
    std::shared_ptr<const StateHandler> droppedState;
    std::shared_ptr<const PathHandler> droppedPath;
    {
      std::lock_guard lock(mutex);
      if (state == State::cancelled) return;
      state = State::cancelled;
      undelivered = mailbox->close();
      std::error_code ignored;
      socket.close(ignored);
      droppedSends.swap(backlog);
      droppedReceives.swap(receives);
      droppedState = std::move(stateHandler);
      droppedPath = std::move(pathHandler);
    }
  }
};

AsioUdpConnection::AsioUdpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsioUdpConnection::~AsioUdpConnection() { impl_->cancel(); }

std::expected<std::shared_ptr<UdpConnection>, NetError> AsioUdpConnection::connect(
    asio::io_context& io, const NetEndpoint& remote, UdpParameters parameters) {
  auto address = net_detail::parseAddress(remote.host);
  if (!address) return std::unexpected(address.error());
  const udp::endpoint endpoint(*address, remote.port);
  auto impl = std::make_shared<Impl>(io, std::move(parameters));
  if (auto error = impl->open(endpoint)) return std::unexpected(net_detail::netError(error));
  std::error_code error;
  impl->socket.connect(endpoint, error);
  if (error) return std::unexpected(net_detail::netError(error));
  impl->remote = net_detail::toNetEndpoint(endpoint);
  impl->readLocalEndpoint();
  return std::shared_ptr<UdpConnection>(new AsioUdpConnection(std::move(impl)));
}

std::expected<std::shared_ptr<UdpConnection>, NetError> AsioUdpConnection::bind(
    asio::io_context& io, const NetEndpoint& local, UdpParameters parameters) {
  auto address = net_detail::parseAddress(local.host);
  if (!address) return std::unexpected(address.error());
  const udp::endpoint endpoint(*address, local.port);
  auto impl = std::make_shared<Impl>(io, std::move(parameters));
  if (auto error = impl->open(endpoint)) return std::unexpected(net_detail::netError(error));
  std::error_code error;
  impl->socket.bind(endpoint, error);
  if (error) return std::unexpected(net_detail::netError(error));
  impl->readLocalEndpoint();
  return std::shared_ptr<UdpConnection>(new AsioUdpConnection(std::move(impl)));
}

void AsioUdpConnection::setStateHandler(StateHandler handler) {
  net_detail::installHandler(*impl_, &Impl::stateHandler, std::move(handler));
}

void AsioUdpConnection::setPathHandler(PathHandler handler) {
  net_detail::installHandler(*impl_, &Impl::pathHandler, std::move(handler));
}

void AsioUdpConnection::start(Executor& executor) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started || impl_->state == State::cancelled) return;
  impl_->started = true;
  impl_->mailbox->open(executor.weak());
  impl_->setStateLocked(State::ready);
  // Owners learn the starting path as they would learn any later change.
  impl_->path = PathUpdate{PathStatus::unusable};
  impl_->reportPathLocked(PathUpdate{});
  impl_->flushBacklogLocked();
  if (!impl_->receives.empty()) impl_->startReadLocked();
}

void AsioUdpConnection::send(ByteBuffer datagram, SendCompletion completion) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state == State::cancelled) return;
  if (impl_->state == State::failed) {
    if (completion) {
      impl_->mailbox->push([done = std::move(completion), error = impl_->failure]() mutable { done(error); });
    }
    return;
  }
  impl_->enqueueLocked({std::nullopt, std::move(datagram), std::move(completion)});
}

void AsioUdpConnection::sendParts(ByteBuffer head, ByteBuffer tail, SendCompletion completion) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state == State::cancelled) return;
  if (impl_->state == State::failed) {
    if (completion) {
      impl_->mailbox->push([done = std::move(completion), error = impl_->failure]() mutable { done(error); });
    }
    return;
  }
  impl_->enqueueLocked({std::nullopt, std::move(head), std::move(completion), std::move(tail)});
}

void AsioUdpConnection::sendTo(const NetEndpoint& destination, ByteBuffer datagram, SendCompletion completion) {
  auto address = net_detail::parseAddress(destination.host);
  std::lock_guard lock(impl_->mutex);
  if (impl_->state == State::cancelled) return;
  std::optional<NetError> refusal = impl_->failure;
  if (!refusal && !address) refusal = address.error();
  if (impl_->state == State::failed || refusal) {
    if (completion) impl_->mailbox->push([done = std::move(completion), error = refusal]() mutable { done(error); });
    return;
  }
  impl_->enqueueLocked({udp::endpoint(*address, destination.port), std::move(datagram), std::move(completion)});
}

void AsioUdpConnection::receive(ReceiveHandler handler) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state == State::cancelled) return;
  if (impl_->state == State::failed) {
    impl_->mailbox->push([handler = std::move(handler), error = impl_->failure]() mutable {
      handler(ByteBuffer(), NetEndpoint{}, error);
    });
    return;
  }
  impl_->receives.push_back(std::move(handler));
  if (impl_->state == State::ready && !impl_->reading) impl_->startReadLocked();
}

void AsioUdpConnection::cancel() { impl_->cancel(); }

AsioUdpConnection::State AsioUdpConnection::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

AsioUdpConnection::PathUpdate AsioUdpConnection::path() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->path;
}

std::optional<NetEndpoint> AsioUdpConnection::remoteEndpoint() const { return impl_->remote; }
NetEndpoint AsioUdpConnection::localEndpoint() const { return impl_->local; }
const UdpParameters& AsioUdpConnection::parameters() const { return impl_->parameters; }
int AsioUdpConnection::grantedSendBufferBytes() const { return impl_->grantedSend; }
int AsioUdpConnection::grantedReceiveBufferBytes() const { return impl_->grantedReceive; }


}  // namespace tavrel
