#pragma once

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "platform/net/net_error.h"
#include "platform/net/network_parameters.h"
#include "platform/net/tcp_connection.h"

namespace tavrel {

// A listening TCP socket that hands each accepted connection to its owner.
//
// Life: make() binds and listens at once, so a port the system chose is known from port()
// right away and a failure to bind is make()'s error. Set the handlers, then
// start(executor): the listener reports `ready` and starts accepting. When the process runs
// out of descriptors it reports `waiting` with the error and tries again shortly, then
// `ready` once a connection is accepted again; any other failure of the listening socket
// reports `failed` and ends it. Connections a listener accepts keep running when it is
// cancelled or fails.
//
// Each accepted connection arrives in `setup`, with the listener's TCP parameters applied;
// its owner sets its handlers and starts it on an executor of its choice. A connection
// the handler does not keep is closed.
//
// Handlers run on the executor given to start(); cancel() and destruction follow
// TcpConnection's rules: no handler starts after cancel() has returned, the `cancelled`
// state is readable but not reported, and dropping the last shared_ptr from a handler is
// allowed. All members are safe to call from any thread. The io_context must outlive the
// listener and every connection it made.
class TcpListener {
 public:
  enum class State : std::uint8_t { setup, waiting, ready, failed, cancelled };
  using StateHandler = std::function<void(State, const std::optional<NetError>&)>;
  using ConnectionHandler = std::function<void(std::shared_ptr<TcpConnection>)>;

  struct Options {
    // Empty: every interface, IPv6 and IPv4 together where the system has IPv6.
    std::string host;
    // 0: a port the system chooses.
    std::uint16_t port = 0;
    int backlog = asio::socket_base::max_listen_connections;
    // Applied to every accepted connection.
    TcpParameters parameters;
  };

  static std::expected<std::shared_ptr<TcpListener>, NetError> make(asio::io_context& io, Options options);

  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  void setStateHandler(StateHandler handler);
  void setNewConnectionHandler(ConnectionHandler handler);
  // Only the first call counts.
  void start(Executor& executor);
  void cancel();

  State state() const;
  std::uint16_t port() const;
  const Options& options() const;

  struct Impl;

 private:
  explicit TcpListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

std::string_view tcpListenerStateName(TcpListener::State state);

}  // namespace tavrel
