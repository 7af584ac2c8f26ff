#include "platform/net/linux/asio_udp_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/net/event_mailbox.h"
#include "platform/net/linux/asio_socket_support.h"

namespace tavrel {

using asio::ip::udp;
using UdpState = AsioUdpConnection::State;
using PathProblem = AsioUdpConnection::PathProblem;
using PathStatus = AsioUdpConnection::PathStatus;
using PathUpdate = AsioUdpConnection::PathUpdate;

namespace {

// The largest UDP payload over IPv4 is 65,507 bytes; one buffer of 64 KiB takes any datagram.
constexpr std::size_t kReceiveBufferBytes = 65536;
// Datagrams handed to the kernel by one sendmmsg call.
constexpr std::size_t kSendBatch = 64;
// Datagrams read at once, in a row, by receive() while the kernel already holds them, before
// the socket waits for readiness again (so a flood cannot keep the owner's queue busy).
constexpr int kReadsInARow = 64;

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
  // The connected peer as the kernel reports senders: every datagram is checked against it
  // in this form, and its text above is made once, for the owner and its logs.
  std::optional<udp::endpoint> peer;
  NetEndpoint local;
  int grantedSend = 0;
  int grantedReceive = 0;

  mutable std::mutex mutex;
  UdpState state = UdpState::setup;
  bool started = false;
  std::optional<NetError> failure;
  PathUpdate path;
  std::shared_ptr<const StateHandler> stateHandler;
  std::shared_ptr<const PathHandler> pathHandler;

  std::deque<PendingDatagram> backlog;
  bool waitingWritable = false;

  // A waiting receive: one datagram (`one`) or a batch (`many`).
  struct Waiter {
    ReceiveHandler one;
    BatchReceiveHandler many;
  };
  std::deque<Waiter> receives;
  bool reading = false;
  int readsInARow = 0;
  Bytes scratch = Bytes(kReceiveBufferBytes);
  udp::endpoint sender;
  // The last sender as handlers see it, shared by every datagram it sent. A connected socket
  // hears only its peer and a bound one mostly a few, so the text is made only when the
  // kernel's binary address differs from the last one.
  udp::endpoint lastSender;
  std::shared_ptr<const NetEndpoint> lastSenderText;

  // Batch reads: maxReceiveBatch slots of kReceiveBufferBytes, made on the first batch
  // receive, lent to one batch handler at a time (`batchLent`) and read into again once it
  // has returned.
  std::unique_ptr<std::uint8_t[]> batchBuffer;
  std::array<mmsghdr, maxReceiveBatch> batchHeaders{};
  std::array<iovec, maxReceiveBatch> batchPieces{};
  std::array<sockaddr_storage, maxReceiveBatch> batchSenders{};
  std::array<Received, maxReceiveBatch> batch{};
  std::array<std::shared_ptr<const NetEndpoint>, maxReceiveBatch> batchFrom;
  bool batchLent = false;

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

  void setStateLocked(UdpState next, std::optional<NetError> error = std::nullopt) {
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
    if (state == UdpState::failed || state == UdpState::cancelled) return;
    failure = error;
    std::error_code ignored;
    socket.close(ignored);
    setStateLocked(UdpState::failed, error);
    for (auto& waiter : receives) {
      if (waiter.many) {
        mailbox->push([handler = std::move(waiter.many), error]() mutable { handler({}, error); });
      } else {
        mailbox->push([handler = std::move(waiter.one), error]() mutable { handler(ByteBuffer(), NetEndpoint{}, error); });
      }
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
    settleSentLocked(pending, error);
    return true;
  }

  // The outcome of one datagram the kernel took or refused: the path and the completion.
  void settleSentLocked(PendingDatagram& pending, const std::error_code& error) {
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
  }

  // Up to kSendBatch datagrams to the connected peer in one sendmmsg call, starting at
  // `first`; how many the kernel took or refused (each settled), 0 when its buffer is full.
  template <class Iterator>
  std::size_t sendManyLocked(Iterator first, Iterator last) {
    std::array<mmsghdr, kSendBatch> headers{};
    std::array<std::array<iovec, 2>, kSendBatch> pieces{};
    std::size_t count = 0;
    for (auto it = first; it != last && count < kSendBatch && !it->destination; ++it, ++count) {
      pieces[count][0] = {const_cast<std::uint8_t*>(it->bytes.data()), it->bytes.size()};
      pieces[count][1] = {const_cast<std::uint8_t*>(it->tail.data()), it->tail.size()};
      headers[count].msg_hdr.msg_iov = pieces[count].data();
      headers[count].msg_hdr.msg_iovlen = 2;
    }
    if (count == 0) return trySendLocked(*first) ? 1 : 0;
    const int sent = ::sendmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent < 0) {
      const std::error_code error(errno, std::system_category());
      if (net_detail::isWouldBlock(error)) return 0;
      // The first datagram was refused (too large, a reported ICMP error, ...); the rest go
      // in the next call.
      settleSentLocked(*first, error);
      return 1;
    }
    auto it = first;
    for (int i = 0; i < sent; ++i, ++it) settleSentLocked(*it, {});
    return static_cast<std::size_t>(sent);
  }

  // Hands `datagrams` to the connected peer in sendmmsg calls of up to kSendBatch, iovecs
  // pointing at their buffers, until the kernel's buffer is full; how many it took or
  // refused. Only the last datagram has a completion (`lastDone`, taken when it settles).
  // Hands the datagrams to the kernel from where they lie until it would block; answers how
  // many it took or refused, and why it refused the last one when it did.
  std::size_t sendPartsLocked(std::span<const Parts> datagrams, std::optional<NetError>& lastRefusal) {
    std::array<mmsghdr, kSendBatch> headers;
    std::array<std::array<iovec, 2>, kSendBatch> pieces;
    std::size_t done = 0;
    while (done < datagrams.size()) {
      const std::size_t count = std::min(kSendBatch, datagrams.size() - done);
      for (std::size_t i = 0; i < count; ++i) {
        const Parts& datagram = datagrams[done + i];
        pieces[i][0] = {const_cast<std::uint8_t*>(datagram.head.data()), datagram.head.size()};
        pieces[i][1] = {const_cast<std::uint8_t*>(datagram.tail.data()), datagram.tail.size()};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = pieces[i].data();
        headers[i].msg_hdr.msg_iovlen = 2;
      }
      const int sent = ::sendmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
      std::error_code error;
      if (sent < 0) {
        error = std::error_code(errno, std::system_category());
        if (net_detail::isWouldBlock(error)) break;
        // The first datagram was refused (too large, a reported ICMP error, ...); the rest go
        // in the next call.
        if (auto problem = pathProblemOf(error)) notePathErrorLocked(error, *problem);
        done += 1;
        if (done == datagrams.size()) lastRefusal = net_detail::netError(error);
      } else {
        noteSentLocked();
        done += static_cast<std::size_t>(sent);
      }
    }
    return done;
  }

  void flushBacklogLocked() {
    while (!backlog.empty()) {
      const std::size_t taken = sendManyLocked(backlog.begin(), backlog.end());
      if (taken == 0) {
        awaitWritableLocked();
        return;
      }
      backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(taken));
    }
  }

  void awaitWritableLocked() {
    if (waitingWritable) return;
    waitingWritable = true;
    socket.async_wait(udp::socket::wait_write, [self = shared_from_this()](const std::error_code& error) {
      std::lock_guard lock(self->mutex);
      self->waitingWritable = false;
      if (self->state != UdpState::ready) return;
      if (error && error != asio::error::operation_aborted) {
        self->failLocked(net_detail::netError(error));
        return;
      }
      self->flushBacklogLocked();
    });
  }

  void enqueueLocked(PendingDatagram pending) {
    if (state == UdpState::ready && backlog.empty() && trySendLocked(pending)) return;
    backlog.push_back(std::move(pending));
    if (state == UdpState::ready) awaitWritableLocked();
  }

  // ---- receiving

  void startReadLocked() {
    if (state != UdpState::ready || receives.empty()) return;
    if (receives.front().many) {
      // The lent buffer comes back when its handler returns, and reading resumes then.
      if (batchLent) return;
      reading = true;
      socket.async_wait(udp::socket::wait_read,
                        [self = shared_from_this()](const std::error_code& error) { self->onReadable(error); });
      return;
    }
    reading = true;
    socket.async_receive_from(asio::buffer(scratch), sender,
                              [self = shared_from_this()](const std::error_code& error, std::size_t count) {
                                self->onReceived(error, count);
                              });
  }

  void onReceived(const std::error_code& error, std::size_t count) {
    std::lock_guard lock(mutex);
    reading = false;
    if (state != UdpState::ready) return;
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
    readsInARow = 0;
    deliverLocked(count);
    if (!receives.empty()) startReadLocked();
  }

  void onReadable(const std::error_code& error) {
    std::lock_guard lock(mutex);
    reading = false;
    if (state != UdpState::ready || receives.empty()) return;
    if (error) {
      if (error != asio::error::operation_aborted) failLocked(net_detail::netError(error));
      return;
    }
    readsInARow = 0;
    // Nothing there after all (another reader took it) waits again; after a batch a later
    // waiter reads on, a batch one once the lent buffer is back.
    if (readBatchLocked() && receives.empty()) return;
    startReadLocked();
  }

  // Reads what the kernel holds, up to maxReceiveBatch datagrams in one call, and lends them
  // to the oldest waiting batch receive; false when nothing was delivered.
  bool readBatchLocked() {
    if (batchLent) return false;
    if (!batchBuffer) batchBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(maxReceiveBatch * kReceiveBufferBytes);
    for (int attempt = 0; attempt < 4; ++attempt) {
      for (std::size_t i = 0; i < maxReceiveBatch; ++i) {
        batchPieces[i] = {batchBuffer.get() + i * kReceiveBufferBytes, kReceiveBufferBytes};
        batchHeaders[i] = {};
        batchHeaders[i].msg_hdr.msg_iov = &batchPieces[i];
        batchHeaders[i].msg_hdr.msg_iovlen = 1;
        batchHeaders[i].msg_hdr.msg_name = &batchSenders[i];
        batchHeaders[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      const int count = ::recvmmsg(socket.native_handle(), batchHeaders.data(), maxReceiveBatch, MSG_DONTWAIT, nullptr);
      if (count < 0) {
        const std::error_code error(errno, std::system_category());
        if (auto problem = pathProblemOf(error)) {
          notePathErrorLocked(error, *problem);
          continue;  // a report about an earlier send; a datagram may still be there
        }
        if (!net_detail::isWouldBlock(error)) failLocked(net_detail::netError(error));
        return false;
      }
      ++readsInARow;
      std::size_t kept = 0;
      for (int i = 0; i < count; ++i) {
        sender.resize(batchHeaders[i].msg_hdr.msg_namelen);
        std::memcpy(sender.data(), &batchSenders[i], batchHeaders[i].msg_hdr.msg_namelen);
        if (peer && sender != *peer) continue;
        batchFrom[kept] = senderTextLocked();
        batch[kept] = {ByteView(batchBuffer.get() + i * kReceiveBufferBytes, batchHeaders[i].msg_len),
                       batchFrom[kept].get()};
        ++kept;
      }
      if (kept == 0) continue;
      noteReceivedLocked();
      batchLent = true;
      mailbox->push([self = shared_from_this(), handler = std::move(receives.front().many), kept]() mutable {
        handler(std::span<const Received>(self->batch.data(), kept), std::nullopt);
        self->returnBatch();
      });
      receives.pop_front();
      return true;
    }
    return false;
  }

  void returnBatch() {
    std::lock_guard lock(mutex);
    batchLent = false;
    if (state != UdpState::ready || reading || receives.empty()) return;
    // What the kernel already holds is taken at once, as in receive().
    if (tryReceiveNowLocked() && receives.empty()) return;
    startReadLocked();
  }

  const std::shared_ptr<const NetEndpoint>& senderTextLocked() {
    if (!lastSenderText || sender != lastSender) {
      lastSender = sender;
      lastSenderText = std::make_shared<const NetEndpoint>(net_detail::toNetEndpoint(sender));
    }
    return lastSenderText;
  }

  // The datagram in `scratch` to the oldest waiting receive; false when it is not the
  // connected peer's (the kernel filters these already; checked here so that the promise
  // does not rest on that alone).
  bool deliverLocked(std::size_t count) {
    if (peer && sender != *peer) return false;
    noteReceivedLocked();
    // One allocation, written in full at once.
    ByteBuffer::Draft bytes(count);
    std::memcpy(bytes.bytes().data(), scratch.data(), count);
    mailbox->push([handler = std::move(receives.front().one), bytes = std::move(bytes).finish(),
                   from = senderTextLocked()]() mutable { handler(std::move(bytes), *from, std::nullopt); });
    receives.pop_front();
    return true;
  }

  // A receive asked for while no other waits: a datagram the kernel already holds is taken
  // at once, without a trip through readiness and the pool; true when it was.
  bool tryReceiveNowLocked() {
    if (readsInARow >= kReadsInARow) return false;
    if (receives.front().many) return readBatchLocked();
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::error_code error;
      const std::size_t count = socket.receive_from(asio::buffer(scratch), sender, 0, error);
      if (!error) {
        ++readsInARow;
        if (deliverLocked(count)) return true;
        continue;
      }
      if (auto problem = pathProblemOf(error)) {
        notePathErrorLocked(error, *problem);
        continue;  // a report about an earlier send; a datagram may still be there
      }
      // Would block, or a failure the waiting read will meet and report.
      return false;
    }
    return false;
  }

  void cancel() {
    std::vector<Closure> undelivered;
    std::deque<PendingDatagram> droppedSends;
    std::deque<Waiter> droppedReceives;
    std::shared_ptr<const StateHandler> droppedState;
    std::shared_ptr<const PathHandler> droppedPath;
    {
      std::lock_guard lock(mutex);
      if (state == UdpState::cancelled) return;
      state = UdpState::cancelled;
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
  impl->peer = endpoint;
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
  if (impl_->started || impl_->state == UdpState::cancelled) return;
  impl_->started = true;
  impl_->mailbox->open(executor.weak());
  impl_->setStateLocked(UdpState::ready);
  // Owners learn the starting path as they would learn any later change.
  impl_->path = PathUpdate{PathStatus::unusable};
  impl_->reportPathLocked(PathUpdate{});
  impl_->flushBacklogLocked();
  if (!impl_->receives.empty()) impl_->startReadLocked();
}

void AsioUdpConnection::send(ByteBuffer datagram, SendCompletion completion) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state == UdpState::cancelled) return;
  if (impl_->state == UdpState::failed) {
    if (completion) {
      impl_->mailbox->push([done = std::move(completion), error = impl_->failure]() mutable { done(error); });
    }
    return;
  }
  impl_->enqueueLocked({std::nullopt, std::move(datagram), std::move(completion)});
}

void AsioUdpConnection::sendParts(ByteBuffer head, ByteBuffer tail, SendCompletion completion) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state == UdpState::cancelled) return;
  if (impl_->state == UdpState::failed) {
    if (completion) {
      impl_->mailbox->push([done = std::move(completion), error = impl_->failure]() mutable { done(error); });
    }
    return;
  }
  impl_->enqueueLocked({std::nullopt, std::move(head), std::move(completion), std::move(tail)});
}

bool AsioUdpConnection::sendBatch(std::vector<Parts> datagrams, SendCompletion lastDone) {
  if (datagrams.empty()) return true;
  std::lock_guard lock(impl_->mutex);
  if (impl_->state == UdpState::cancelled) return false;
  if (impl_->state == UdpState::failed) {
    if (lastDone) {
      impl_->mailbox->push([done = std::move(lastDone), error = impl_->failure]() mutable { done(error); });
    }
    return false;
  }
  std::size_t next = 0;
  // Behind earlier waiting sends they leave when the socket drains; otherwise at once, from
  // where they lie.
  if (impl_->state == UdpState::ready && impl_->backlog.empty()) {
    std::optional<NetError> refusal;
    next = impl_->sendPartsLocked(datagrams, refusal);
    if (next == datagrams.size()) {
      if (!refusal) return true;
      if (lastDone) impl_->mailbox->push([done = std::move(lastDone), refusal]() mutable { done(refusal); });
      return false;
    }
  }
  for (std::size_t i = next; i < datagrams.size(); ++i) {
    const bool isLast = i + 1 == datagrams.size();
    impl_->backlog.push_back({std::nullopt, std::move(datagrams[i].head), isLast ? std::move(lastDone) : nullptr,
                              std::move(datagrams[i].tail)});
  }
  if (impl_->state == UdpState::ready) impl_->awaitWritableLocked();
  return false;
}

void AsioUdpConnection::sendTo(const NetEndpoint& destination, ByteBuffer datagram, SendCompletion completion) {
  auto address = net_detail::parseAddress(destination.host);
  std::lock_guard lock(impl_->mutex);
  if (impl_->state == UdpState::cancelled) return;
  std::optional<NetError> refusal = impl_->failure;
  if (!refusal && !address) refusal = address.error();
  if (impl_->state == UdpState::failed || refusal) {
    if (completion) impl_->mailbox->push([done = std::move(completion), error = refusal]() mutable { done(error); });
    return;
  }
  impl_->enqueueLocked({udp::endpoint(*address, destination.port), std::move(datagram), std::move(completion)});
}

void AsioUdpConnection::receive(ReceiveHandler handler) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state == UdpState::cancelled) return;
  if (impl_->state == UdpState::failed) {
    impl_->mailbox->push([handler = std::move(handler), error = impl_->failure]() mutable {
      handler(ByteBuffer(), NetEndpoint{}, error);
    });
    return;
  }
  impl_->receives.push_back({std::move(handler), nullptr});
  if (impl_->state != UdpState::ready || impl_->reading) return;
  if (impl_->receives.size() == 1 && impl_->tryReceiveNowLocked()) return;
  impl_->startReadLocked();
}

void AsioUdpConnection::receiveBatch(BatchReceiveHandler handler) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state == UdpState::cancelled) return;
  if (impl_->state == UdpState::failed) {
    impl_->mailbox->push([handler = std::move(handler), error = impl_->failure]() mutable { handler({}, error); });
    return;
  }
  impl_->receives.push_back({nullptr, std::move(handler)});
  if (impl_->state != UdpState::ready || impl_->reading) return;
  if (impl_->receives.size() == 1 && impl_->tryReceiveNowLocked()) return;
  impl_->startReadLocked();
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
