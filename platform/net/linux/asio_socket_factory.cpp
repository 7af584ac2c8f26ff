#include "platform/net/linux/asio_socket_factory.h"

#include <utility>

#include "platform/net/linux/asio_tcp_connection.h"
#include "platform/net/linux/asio_tcp_listener.h"
#include "platform/net/linux/asio_udp_connection.h"

namespace tavrel {

std::shared_ptr<TcpConnection> AsioSocketFactory::dial(NetEndpoint remote, TcpParameters parameters) {
  return AsioTcpConnection::dial(io_, std::move(remote), std::move(parameters));
}

std::expected<std::shared_ptr<TcpListener>, NetError> AsioSocketFactory::listen(TcpListener::Options options) {
  return AsioTcpListener::make(io_, std::move(options));
}

std::expected<std::shared_ptr<UdpConnection>, NetError> AsioSocketFactory::udpConnect(const NetEndpoint& remote,
                                                                                       UdpParameters parameters) {
  return AsioUdpConnection::connect(io_, remote, std::move(parameters));
}

std::expected<std::shared_ptr<UdpConnection>, NetError> AsioSocketFactory::udpBind(const NetEndpoint& local,
                                                                                    UdpParameters parameters) {
  return AsioUdpConnection::bind(io_, local, std::move(parameters));
}

}  // namespace tavrel
