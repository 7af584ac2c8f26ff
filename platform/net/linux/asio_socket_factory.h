#pragma once

#include <asio.hpp>

#include "platform/net/socket_factory.h"

namespace tavrel {

// Real sockets, their I/O on `io` (a ThreadPool's), which must outlive the factory and every
// socket it made.
class AsioSocketFactory final : public SocketFactory {
 public:
  explicit AsioSocketFactory(asio::io_context& io) : io_(io) {}

  std::shared_ptr<TcpConnection> dial(NetEndpoint remote, TcpParameters parameters = {}) override;
  std::expected<std::shared_ptr<TcpListener>, NetError> listen(TcpListener::Options options) override;
  std::expected<std::shared_ptr<UdpConnection>, NetError> udpConnect(const NetEndpoint& remote,
                                                                     UdpParameters parameters = {}) override;
  std::expected<std::shared_ptr<UdpConnection>, NetError> udpBind(const NetEndpoint& local,
                                                                  UdpParameters parameters = {}) override;

 private:
  asio::io_context& io_;
};

}  // namespace tavrel
