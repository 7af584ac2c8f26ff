#pragma once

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
// Life: a SocketFactory's listen() binds and listens at once, so a port the system chose is
// known from port() right away and a failure to bind is listen()'s error. Set the handlers, then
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
// allowed. All members are safe to call from any thread.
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
    // 0: the system's maximum.
    int backlog = 0;
    // Applied to every accepted connection.
    TcpParameters parameters;
  };

  TcpListener() = default;
  virtual ~TcpListener() = default;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setNewConnectionHandler(ConnectionHandler handler) = 0;
  // Only the first call counts.
  virtual void start(Executor& executor) = 0;
  virtual void cancel() = 0;

  virtual State state() const = 0;
  virtual std::uint16_t port() const = 0;
  virtual const Options& options() const = 0;
};

std::string_view tcpListenerStateName(TcpListener::State state);

}  // namespace tavrel
