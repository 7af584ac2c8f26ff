#include "platform/net/linux/asio_tcp_connection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/event_mailbox.h"
#include "platform/net/linux/asio_socket_support.h"

namespace tavrel {

using asio::ip::tcp;
using TcpState = AsioTcpConnection::State;

namespace {

// Most sends are small frames; gathering many into one writev saves system calls and wakes
// the peer once for all of them.
constexpr std::size_t kMaxGatheredSends = 64;

// A send this large is bulk (a file chunk): written at once by its sender, never left for a
// flush. While the kernel takes bulk as fast as it comes, it goes straight in (a trip through
// asio's threads would cost a wake-up per chunk, more than the write); once the kernel's
// buffer is full, asio's completion thread writes what piled up meanwhile.
constexpr std::size_t kBulkBytes = 64 * 1024;

// Frames sent on the connection's own executor wait for the caller's turn to end, unless
// they reach this many bytes first.
constexpr std::size_t kBurstBytes = 16 * 1024;

// A read lands in storage of the receive's largest size, handed over as it is (no copy) when
// the read filled at least a quarter of it or is bulk; a smaller one is copied out, so a short
// message never keeps a large buffer alive.
bool keepsLanding(std::size_t count, std::size_t capacity) { return count >= kBulkBytes || count * 4 >= capacity; }

}  // namespace

struct AsioTcpConnection::Impl : std::enable_shared_from_this<Impl> {
  struct PendingSend {
    ByteBuffer bytes;
    std::size_t offset = 0;
    SendCompletion done;
  };
  struct PendingReceive {
    std::size_t minimum;
    std::size_t maximum;
    ReceiveHandler handler;
    Bytes collected;
  };

  Impl(asio::io_context& io, TcpParameters parameters)
      : socket(io), connectTimer(io), resolver(io), parameters(std::move(parameters)) {}
  Impl(asio::io_context& io, tcp::socket accepted, TcpParameters parameters)
      : socket(std::move(accepted)), connectTimer(io), resolver(io), parameters(std::move(parameters)) {}

  // --- everything below `mutex` is guarded by it, the socket included: asio sockets must
  // not see two calls at once, and completions arrive on any pool thread.
  tcp::socket socket;
  asio::steady_timer connectTimer;
  tcp::resolver resolver;
  const TcpParameters parameters;
  const std::shared_ptr<EventMailbox> mailbox = std::make_shared<EventMailbox>();

  mutable std::mutex mutex;
  TcpState state = TcpState::setup;
  bool started = false;
  bool adopted = false;
  std::optional<NetEndpoint> target;
  std::optional<NetEndpoint> remote;
  std::optional<NetEndpoint> local;
  std::vector<tcp::endpoint> candidates;
  std::size_t nextCandidate = 0;
  std::shared_ptr<const StateHandler> stateHandler;
  // The executor given to start(): compared with, never called (it may be gone), and posted
  // to through `ownerQueue`.
  const Executor* owner = nullptr;
  WeakExecutor ownerQueue;

  std::deque<PendingSend> sends;
  std::size_t pendingBytes = 0;
  bool writing = false;         // an asynchronous write is in flight
  bool flushScheduled = false;  // a flush waits on the owner's executor

  std::deque<PendingReceive> receives;
  bool reading = false;
  bool endOfStream = false;
  // Where the read in flight lands: the head receive's own storage while it has collected
  // nothing, else the scratch buffer its bytes are appended from.
  std::optional<ByteBuffer::Draft> landing;
  Bytes scratch;
  std::optional<NetError> failure;

  // ---- state

  void setStateLocked(TcpState next, std::optional<NetError> error = std::nullopt) {
    state = next;
    mailbox->push([self = shared_from_this(), next, error = std::move(error)] { self->deliverState(next, error); });
  }

  void deliverState(TcpState reported, const std::optional<NetError>& error) {
    std::shared_ptr<const StateHandler> handler;
    {
      std::lock_guard lock(mutex);
      handler = stateHandler;
    }
    if (handler && *handler) (*handler)(reported, error);
  }

  void closeLocked() {
    std::error_code ignored;
    connectTimer.cancel();
    resolver.cancel();
    socket.close(ignored);
  }

  void failLocked(const NetError& error) {
    if (state == TcpState::failed || state == TcpState::cancelled) return;
    failure = error;
    closeLocked();
    setStateLocked(TcpState::failed, error);
    for (auto& receive : receives) {
      mailbox->push([handler = std::move(receive.handler), bytes = ByteBuffer(std::move(receive.collected)),
                     error]() mutable { handler(std::move(bytes), false, error); });
    }
    receives.clear();
    for (auto& send : sends) {
      if (send.done) mailbox->push([done = std::move(send.done), error]() mutable { done(error); });
    }
    sends.clear();
    pendingBytes = 0;
  }

  // ---- dialling

  void beginDialLocked() {
    if (parameters.connectionTimeoutSeconds > 0) {
      connectTimer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
          std::chrono::duration<double>(parameters.connectionTimeoutSeconds)));
      connectTimer.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error) self->onConnectTimeout();
      });
    }
    if (auto address = net_detail::parseAddress(target->host)) {
      candidates = {tcp::endpoint(*address, target->port)};
      connectNextLocked();
      return;
    }
    auto resolved = [self = shared_from_this()](const std::error_code& error, tcp::resolver::results_type results) {
      self->onResolved(error, std::move(results));
    };
    resolver.async_resolve(target->host, std::to_string(target->port), std::move(resolved));
  }

  void onResolved(const std::error_code& error, tcp::resolver::results_type results) {
    std::lock_guard lock(mutex);
    if (state != TcpState::preparing) return;
    if (error || results.empty()) {
      failLocked(error ? net_detail::netError(error) : NetError::of(std::errc::host_unreachable));
      return;
    }
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
    connectNextLocked();
  }

  void connectNextLocked() {
    const tcp::endpoint endpoint = candidates[nextCandidate++];
    std::error_code error;
    socket.close(error);
    socket.open(endpoint.protocol(), error);
    if (error) {
      failLocked(net_detail::netError(error));
      return;
    }
    // Set before connecting so that even the handshake carries the traffic class. A refused
    // option (an unusual kernel) is no reason to give up the connection.
    net_detail::applyTcpOptions(socket.native_handle(), endpoint.address().is_v6(), parameters);
    socket.async_connect(endpoint,
                         [self = shared_from_this()](const std::error_code& error) { self->onConnected(error); });
  }

  void onConnected(const std::error_code& error) {
    std::lock_guard lock(mutex);
    if (state != TcpState::preparing) return;
    if (error) {
      if (nextCandidate < candidates.size()) {
        connectNextLocked();
      } else {
        failLocked(net_detail::netError(error));
      }
      return;
    }
    connectTimer.cancel();
    cacheEndpointsLocked();
    setStateLocked(TcpState::ready);
    pumpLocked();
  }

  void onConnectTimeout() {
    std::lock_guard lock(mutex);
    if (state != TcpState::preparing) return;
    failLocked(NetError::of(std::errc::timed_out));
  }

  void cacheEndpointsLocked() {
    std::error_code error;
    if (auto peer = socket.remote_endpoint(error); !error) remote = net_detail::toNetEndpoint(peer);
    if (auto mine = socket.local_endpoint(error); !error) local = net_detail::toNetEndpoint(mine);
  }

  // ---- sending
  //
  // Frames are written directly on the socket, without blocking, by whichever thread has them:
  // the caller of send(), or a flush on the owner's executor; their completions then need no
  // trip through asio's threads. Whatever the kernel has no room for goes through asio: its
  // completion thread writes what piled up meanwhile, beside the sender, for as long as a
  // bulk's worth waits.

  void pumpLocked() {
    if (state != TcpState::ready) return;
    if (!writing) writeLocked();
    if (!reading && !receives.empty()) startReadLocked();
  }

  // With nothing in flight.
  void writeLocked() {
    if (pendingBytes >= kBulkBytes) {
      startWriteLocked();
    } else {
      writeDirectlyLocked();
    }
  }

  // After send(). Frames sent while a flush waits on the owner's executor are left to it, so
  // that a burst leaves in one write: a caller on the executor leaves even its first frame,
  // any other caller writes that one at once. Past kBurstBytes a burst is written at once.
  void sendSoonLocked() {
    if (state != TcpState::ready || writing) return;
    if (sends.back().bytes.size() >= kBulkBytes) {
      writeDirectlyLocked();
      return;
    }
    if (pendingBytes < kBurstBytes) {
      if (flushScheduled) return;
      flushScheduled = ownerQueue.post([self = shared_from_this()] { self->flush(); });
      if (flushScheduled && owner && owner->isCurrent()) return;
    }
    writeDirectlyLocked();
  }

  void flush() {
    std::lock_guard lock(mutex);
    flushScheduled = false;
    if (state == TcpState::ready && !writing) writeLocked();
  }

  void completeFinishedSendsLocked() {
    while (!sends.empty() && sends.front().offset == sends.front().bytes.size()) {
      if (auto done = std::move(sends.front().done)) {
        mailbox->push([done = std::move(done)]() mutable { done(std::nullopt); });
      }
      sends.pop_front();
    }
  }

  void tookWrittenLocked(std::size_t written) {
    pendingBytes -= written;
    for (auto it = sends.begin(); written > 0 && it != sends.end(); ++it) {
      const std::size_t taken = std::min(written, it->bytes.size() - it->offset);
      it->offset += taken;
      written -= taken;
    }
    completeFinishedSendsLocked();
  }

  void writeDirectlyLocked() {
    completeFinishedSendsLocked();
    while (!sends.empty()) {
      std::array<iovec, kMaxGatheredSends> vectors;
      std::size_t count = 0;
      std::size_t requested = 0;
      for (auto it = sends.begin(); it != sends.end() && count < vectors.size(); ++it, ++count) {
        vectors[count] = {const_cast<std::uint8_t*>(it->bytes.data() + it->offset), it->bytes.size() - it->offset};
        requested += vectors[count].iov_len;
      }
      msghdr message{};
      message.msg_iov = vectors.data();
      message.msg_iovlen = count;
      const ssize_t written = ::sendmsg(fd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          startWriteLocked();
        } else {
          failLocked(NetError{std::error_code(errno, std::system_category())});
        }
        return;
      }
      tookWrittenLocked(static_cast<std::size_t>(written));
      // A short write means the kernel's buffer is full: wait for room.
      if (static_cast<std::size_t>(written) < requested) {
        if (!sends.empty()) startWriteLocked();
        return;
      }
    }
  }

  void startWriteLocked() {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(std::min(sends.size(), kMaxGatheredSends));
    for (const auto& send : sends) {
      if (buffers.size() == kMaxGatheredSends) break;
      buffers.emplace_back(send.bytes.data() + send.offset, send.bytes.size() - send.offset);
    }
    writing = true;
    socket.async_write_some(buffers, [self = shared_from_this()](const std::error_code& error, std::size_t written) {
      self->onWritten(error, written);
    });
  }

  void onWritten(const std::error_code& error, std::size_t written) {
    std::lock_guard lock(mutex);
    writing = false;
    if (state != TcpState::ready) return;
    tookWrittenLocked(written);
    if (error) {
      failLocked(net_detail::netError(error));
      return;
    }
    pumpLocked();
  }

  // ---- receiving

  void finishAllReceivesAtEndLocked() {
    for (auto& receive : receives) {
      mailbox->push([handler = std::move(receive.handler), bytes = ByteBuffer(std::move(receive.collected))]() mutable {
        handler(std::move(bytes), true, std::nullopt);
      });
    }
    receives.clear();
  }

  void startReadLocked() {
    if (endOfStream) {
      finishAllReceivesAtEndLocked();
      return;
    }
    PendingReceive& head = receives.front();
    const std::size_t wanted = head.maximum - head.collected.size();
    std::uint8_t* into = nullptr;
    if (head.collected.empty()) {
      landing.emplace(wanted);
      into = landing->bytes().data();
    } else {
      if (scratch.size() < wanted) scratch.resize(wanted);
      into = scratch.data();
    }
    reading = true;
    socket.async_read_some(asio::buffer(into, wanted),
                           [self = shared_from_this()](const std::error_code& error, std::size_t count) {
                             self->onRead(error, count);
                           });
  }

  void onRead(const std::error_code& error, std::size_t count) {
    std::lock_guard lock(mutex);
    reading = false;
    std::optional<ByteBuffer::Draft> landed = std::exchange(landing, std::nullopt);
    if (state != TcpState::ready) return;
    PendingReceive& head = receives.front();
    if (landed && !error && count >= head.minimum && keepsLanding(count, landed->size())) {
      mailbox->push([handler = std::move(head.handler),
                     bytes = std::move(*landed).finish().slice(0, count)]() mutable {
        handler(std::move(bytes), false, std::nullopt);
      });
      receives.pop_front();
      pumpLocked();
      return;
    }
    const std::uint8_t* from = landed ? landed->bytes().data() : scratch.data();
    head.collected.insert(head.collected.end(), from, from + count);
    if (error == asio::error::eof) {
      endOfStream = true;
      finishAllReceivesAtEndLocked();
      return;
    }
    if (error) {
      failLocked(net_detail::netError(error));
      return;
    }
    if (head.collected.size() >= head.minimum) {
      mailbox->push([handler = std::move(head.handler), bytes = ByteBuffer(std::move(head.collected))]() mutable {
        handler(std::move(bytes), false, std::nullopt);
      });
      receives.pop_front();
    }
    pumpLocked();
  }

  // ---- ending

  void cancel() {
    std::vector<Closure> undelivered;
    std::deque<PendingSend> droppedSends;
    std::deque<PendingReceive> droppedReceives;
    std::shared_ptr<const StateHandler> droppedHandler;
    {
      std::lock_guard lock(mutex);
      if (state == TcpState::cancelled) return;
      // Frames waiting for a flush would have been written when they were sent, had the
      // sender been elsewhere: they leave now, as far as the kernel takes them at once (a
      // goodbye sent just before closing). Their completions are dropped with the rest.
      if (state == TcpState::ready && flushScheduled && !writing) writeDirectlyLocked();
      state = TcpState::cancelled;
      undelivered = mailbox->close();
      closeLocked();
      droppedSends.swap(sends);
      droppedReceives.swap(receives);
      droppedHandler = std::move(stateHandler);
      pendingBytes = 0;
    }
    // Whatever the handlers captured is destroyed here, outside the lock: a capture may own
    // something whose destructor calls back into this connection.
  }

  int fd() { return socket.native_handle(); }
};

AsioTcpConnection::AsioTcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsioTcpConnection::~AsioTcpConnection() { impl_->cancel(); }

std::shared_ptr<TcpConnection> AsioTcpConnection::dial(asio::io_context& io, NetEndpoint remote, TcpParameters parameters) {
  auto impl = std::make_shared<Impl>(io, std::move(parameters));
  impl->target = std::move(remote);
  return std::shared_ptr<TcpConnection>(new AsioTcpConnection(std::move(impl)));
}

std::shared_ptr<TcpConnection> AsioTcpConnection::adopt(asio::ip::tcp::socket socket, TcpParameters parameters) {
  auto& io = static_cast<asio::io_context&>(socket.get_executor().context());
  auto impl = std::make_shared<Impl>(io, std::move(socket), std::move(parameters));
  impl->adopted = true;
  std::error_code error;
  const auto local = impl->socket.local_endpoint(error);
  net_detail::applyTcpOptions(impl->fd(), !error && local.address().is_v6(), impl->parameters);
  impl->cacheEndpointsLocked();
  return std::shared_ptr<TcpConnection>(new AsioTcpConnection(std::move(impl)));
}

void AsioTcpConnection::setStateHandler(StateHandler handler) {
  net_detail::installHandler(*impl_, &Impl::stateHandler, std::move(handler));
}

void AsioTcpConnection::start(Executor& executor) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started || impl_->state == TcpState::cancelled) return;
  impl_->started = true;
  impl_->owner = &executor;
  impl_->ownerQueue = executor.weak();
  impl_->mailbox->open(impl_->ownerQueue);
  if (impl_->adopted) {
    impl_->setStateLocked(TcpState::ready);
    impl_->pumpLocked();
  } else {
    impl_->setStateLocked(TcpState::preparing);
    impl_->beginDialLocked();
  }
}

void AsioTcpConnection::send(ByteBuffer bytes, SendCompletion completion) {
  std::lock_guard lock(impl_->mutex);
  switch (impl_->state) {
    case TcpState::cancelled:
      return;
    case TcpState::failed:
      if (completion) {
        impl_->mailbox->push([done = std::move(completion), error = impl_->failure]() mutable { done(error); });
      }
      return;
    default:
      break;
  }
  impl_->pendingBytes += bytes.size();
  impl_->sends.push_back({std::move(bytes), 0, std::move(completion)});
  impl_->sendSoonLocked();
}

void AsioTcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) {
  maximum = std::max<std::size_t>(maximum, 1);
  minimum = std::clamp<std::size_t>(minimum, 1, maximum);
  std::lock_guard lock(impl_->mutex);
  switch (impl_->state) {
    case TcpState::cancelled:
      return;
    case TcpState::failed:
      impl_->mailbox->push([handler = std::move(handler), error = impl_->failure]() mutable {
        handler(ByteBuffer(), false, error);
      });
      return;
    default:
      break;
  }
  impl_->receives.push_back({minimum, maximum, std::move(handler), {}});
  impl_->pumpLocked();
}

void AsioTcpConnection::cancel() { impl_->cancel(); }

AsioTcpConnection::State AsioTcpConnection::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

const TcpParameters& AsioTcpConnection::parameters() const { return impl_->parameters; }

std::optional<NetEndpoint> AsioTcpConnection::remoteEndpoint() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->remote ? impl_->remote : impl_->target;
}

std::optional<NetEndpoint> AsioTcpConnection::localEndpoint() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->local;
}

std::optional<TcpSendQueue> AsioTcpConnection::sendQueue() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state != TcpState::ready || !impl_->socket.is_open()) return std::nullopt;
  const int fd = impl_->fd();
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return std::nullopt;
  int unsent = 0;
  // SIOCOUTQNSD arrived in Linux 2.6.38; without it every byte the kernel holds counts.
  if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) unsent = unacknowledged;
  TcpSendQueue queue;
  queue.pendingBytes = impl_->pendingBytes;
  queue.unsentBytes = static_cast<std::size_t>(std::max(unsent, 0));
  queue.unacknowledgedBytes = static_cast<std::size_t>(std::max(unacknowledged, 0));
  queue.sendBufferBytes = static_cast<std::size_t>(std::max(net_detail::readIntOption(fd, SOL_SOCKET, SO_SNDBUF), 0));
  return queue;
}

std::optional<std::size_t> AsioTcpConnection::unsentBytes() const {
  auto queue = sendQueue();
  if (!queue) return std::nullopt;
  return queue->pendingBytes + queue->unsentBytes;
}

std::optional<TcpSocketOptions> AsioTcpConnection::socketOptions() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->socket.is_open()) return std::nullopt;
  const int fd = impl_->fd();
  using net_detail::readIntOption;
  TcpSocketOptions options;
  options.noDelay = readIntOption(fd, IPPROTO_TCP, TCP_NODELAY) > 0;
  options.keepalive = readIntOption(fd, SOL_SOCKET, SO_KEEPALIVE) > 0;
  options.keepaliveIdleSeconds = readIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  options.keepaliveIntervalSeconds = readIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  options.keepaliveCount = readIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
  options.typeOfService = readIntOption(fd, IPPROTO_IP, IP_TOS);
  options.sendBufferBytes = readIntOption(fd, SOL_SOCKET, SO_SNDBUF);
  // The kernel reports its "unset" value (UINT_MAX) as -1.
  options.notSentLowWaterBytes = std::max(0, readIntOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT));
  return options;
}


}  // namespace tavrel
