#include "platform/net/linux/asio_tcp_listener.h"
#include "platform/net/linux/asio_tcp_connection.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/net/event_mailbox.h"
#include "platform/net/linux/asio_socket_support.h"

namespace tavrel {

using asio::ip::tcp;
using ListenerState = AsioTcpListener::State;

namespace {

// Out of descriptors or memory: the listener is fine, the process is not; wait and retry.
bool isResourceShortage(const std::error_code& raw) {
  const auto error = net_detail::normalized(raw);
  const int value = error.value();
  return error.category() == std::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

// Errors that belong to the one connection being accepted (it was reset or refused before
// it was taken); accept(2) asks to treat them like "try again".
bool isConnectionError(const std::error_code& raw) {
  const auto error = net_detail::normalized(raw);
  if (error.category() != std::system_category()) return false;
  switch (error.value()) {
    case ECONNABORTED: case EPROTO: case EPERM: case EINTR: case EAGAIN: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

constexpr double kShortageRetrySeconds = 0.25;
// Connections accepted and not yet taken by the owner: past this many the listener takes no
// more off the system's queue until the owner has caught up. A dial flood then waits in the
// system's listen backlog, which sheds what it cannot hold, instead of in this process's memory
// and in the owner's queue, where it would hold up all the owner's other work (its stop too).
constexpr int kMaxUndelivered = 16;

std::error_code openAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack, int backlog) {
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error) return error;
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), error);
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(backlog > 0 ? backlog : asio::socket_base::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return net_detail::normalized(error);
}

}  // namespace

struct AsioTcpListener::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Options options) : io(io), acceptor(io), retryTimer(io), options(std::move(options)) {}

  asio::io_context& io;
  tcp::acceptor acceptor;  // guarded by `mutex`, as is everything below it
  asio::steady_timer retryTimer;
  const Options options;
  const std::shared_ptr<EventMailbox> mailbox = std::make_shared<EventMailbox>();

  mutable std::mutex mutex;
  ListenerState state = ListenerState::setup;
  bool started = false;
  std::uint16_t port = 0;
  std::shared_ptr<const StateHandler> stateHandler;
  std::shared_ptr<const ConnectionHandler> connectionHandler;
  int undelivered = 0;
  bool acceptPaused = false;

  std::error_code bind() {
    std::error_code error;
    if (!options.host.empty()) {
      auto address = net_detail::parseAddress(options.host);
      if (!address) return address.error().code;
      error = openAndListen(acceptor, tcp::endpoint(*address, options.port), false, options.backlog);
    } else {
      error = openAndListen(acceptor, tcp::endpoint(tcp::v6(), options.port), true, options.backlog);
      // No IPv6 on this system (module absent or disabled): IPv4 alone. A port in use stays
      // an error: an IPv4-only listener on it would miss half the peers.
      if (error == std::errc::address_family_not_supported || error == std::errc::address_not_available) {
        error = openAndListen(acceptor, tcp::endpoint(tcp::v4(), options.port), false, options.backlog);
      }
    }
    if (!error) port = acceptor.local_endpoint(error).port();
    return error;
  }

  void setStateLocked(ListenerState next, std::optional<NetError> error = std::nullopt) {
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

  void acceptNextLocked() {
    acceptor.async_accept([self = shared_from_this()](const std::error_code& error, tcp::socket socket) {
      self->onAccepted(error, std::move(socket));
    });
  }

  void onAccepted(const std::error_code& error, tcp::socket socket) {
    std::lock_guard lock(mutex);
    if (state != ListenerState::ready && state != ListenerState::waiting) return;
    if (!error) {
      if (state == ListenerState::waiting) setStateLocked(ListenerState::ready);
      auto connection = AsioTcpConnection::adopt(std::move(socket), options.parameters);
      ++undelivered;
      mailbox->push([self = shared_from_this(), connection = std::move(connection)]() mutable {
        std::shared_ptr<const ConnectionHandler> handler;
        {
          std::lock_guard lock(self->mutex);
          handler = self->connectionHandler;
          --self->undelivered;
          if (self->acceptPaused && self->state == ListenerState::ready) {
            self->acceptPaused = false;
            self->acceptNextLocked();
          }
        }
        if (handler && *handler) (*handler)(std::move(connection));
      });
      if (undelivered >= kMaxUndelivered) {
        acceptPaused = true;
        return;
      }
      acceptNextLocked();
      return;
    }
    if (isConnectionError(error)) {
      acceptNextLocked();
      return;
    }
    if (isResourceShortage(error)) {
      if (state != ListenerState::waiting) setStateLocked(ListenerState::waiting, net_detail::netError(error));
      retryTimer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
          std::chrono::duration<double>(kShortageRetrySeconds)));
      retryTimer.async_wait([self = shared_from_this()](const std::error_code& waitError) {
        if (waitError) return;
        std::lock_guard lock(self->mutex);
        if (self->state == ListenerState::waiting) self->acceptNextLocked();
      });
      return;
    }
    std::error_code ignored;
    acceptor.close(ignored);
    setStateLocked(ListenerState::failed, net_detail::netError(error));
  }

  void cancel() {
    std::vector<Closure> undelivered;
    std::shared_ptr<const StateHandler> droppedState;
    std::shared_ptr<const ConnectionHandler> droppedConnection;
    {
      std::lock_guard lock(mutex);
      if (state == ListenerState::cancelled) return;
      state = ListenerState::cancelled;
      undelivered = mailbox->close();
      std::error_code ignored;
      retryTimer.cancel();
      acceptor.close(ignored);
      droppedState = std::move(stateHandler);
      droppedConnection = std::move(connectionHandler);
    }
    // Connections accepted but not yet handed over close here, outside the lock.
  }
};

AsioTcpListener::AsioTcpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsioTcpListener::~AsioTcpListener() { impl_->cancel(); }

std::expected<std::shared_ptr<TcpListener>, NetError> AsioTcpListener::make(asio::io_context& io, Options options) {
  auto impl = std::make_shared<Impl>(io, std::move(options));
  if (auto error = impl->bind()) return std::unexpected(net_detail::netError(error));
  return std::shared_ptr<TcpListener>(new AsioTcpListener(std::move(impl)));
}

void AsioTcpListener::setStateHandler(StateHandler handler) {
  net_detail::installHandler(*impl_, &Impl::stateHandler, std::move(handler));
}

void AsioTcpListener::setNewConnectionHandler(ConnectionHandler handler) {
  net_detail::installHandler(*impl_, &Impl::connectionHandler, std::move(handler));
}

void AsioTcpListener::start(Executor& executor) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started || impl_->state == ListenerState::cancelled) return;
  impl_->started = true;
  impl_->mailbox->open(executor.weak());
  impl_->setStateLocked(ListenerState::ready);
  impl_->acceptNextLocked();
}

void AsioTcpListener::cancel() { impl_->cancel(); }

AsioTcpListener::State AsioTcpListener::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

std::uint16_t AsioTcpListener::port() const { return impl_->port; }

const AsioTcpListener::Options& AsioTcpListener::options() const { return impl_->options; }


}  // namespace tavrel
