#pragma once

#include <expected>
#include <memory>

#include "platform/net/net_endpoint.h"
#include "platform/net/net_error.h"
#include "platform/net/network_parameters.h"
#include "platform/net/tcp_connection.h"
#include "platform/net/tcp_listener.h"
#include "platform/net/udp_connection.h"

namespace tavrel {

// Where sockets come from: real ones (AsioSocketFactory, platform/net/linux) or the in-memory
// network of tests (SimNetwork's hosts, platform/net/sim). Code that opens connections takes
// a factory, never a socket library, so the same code runs on either. The sockets made keep
// the rules their interfaces state; the factory must outlive every socket it made.
//
// All members are safe to call from any thread.
class SocketFactory {
 public:
  virtual ~SocketFactory() = default;

  // A connection that dials once started (see TcpConnection).
  virtual std::shared_ptr<TcpConnection> dial(NetEndpoint remote, TcpParameters parameters = {}) = 0;
  virtual std::expected<std::shared_ptr<TcpListener>, NetError> listen(TcpListener::Options options) = 0;
  // `remote.host` must be a numeric address.
  virtual std::expected<std::shared_ptr<UdpConnection>, NetError> udpConnect(const NetEndpoint& remote,
                                                                             UdpParameters parameters = {}) = 0;
  // `local.host` must be a numeric address; port 0 lets the factory choose.
  virtual std::expected<std::shared_ptr<UdpConnection>, NetError> udpBind(const NetEndpoint& local,
                                                                          UdpParameters parameters = {}) = 0;
};

}  // namespace tavrel
