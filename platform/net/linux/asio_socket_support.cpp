#include "platform/net/linux/asio_socket_support.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace tavrel::net_detail {

namespace {

std::error_code setInt(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) == 0) return {};
  return std::error_code(errno, std::system_category());
}

}  // namespace

std::expected<asio::ip::address, NetError> parseAddress(std::string_view host) {
  std::error_code error;
  auto address = asio::ip::make_address(std::string(host), error);
  if (error) return std::unexpected(NetError::of(std::errc::invalid_argument));
  return address;
}

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::error_code applyTrafficClass(int fd, bool ipv6, TrafficClass trafficClass) {
  const int value = static_cast<int>(trafficClass);
  if (ipv6) {
    // A dual-stack socket carries IPv4 packets too, which take their mark from IP_TOS.
    if (auto error = setInt(fd, IPPROTO_IPV6, IPV6_TCLASS, value)) return error;
    setInt(fd, IPPROTO_IP, IP_TOS, value);
    return {};
  }
  return setInt(fd, IPPROTO_IP, IP_TOS, value);
}

std::error_code applyTcpOptions(int fd, bool ipv6, const TcpParameters& parameters) {
  if (auto error = setInt(fd, IPPROTO_TCP, TCP_NODELAY, parameters.noDelay ? 1 : 0)) return error;
  if (auto error = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, parameters.keepalive ? 1 : 0)) return error;
  if (parameters.keepalive) {
    if (auto error = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, parameters.keepaliveIdleSeconds)) return error;
    if (auto error = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, parameters.keepaliveIntervalSeconds)) return error;
    if (auto error = setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, parameters.keepaliveCount)) return error;
  }
  if (parameters.notSentLowWaterBytes) {
    if (auto error = setInt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, *parameters.notSentLowWaterBytes)) return error;
  }
  return applyTrafficClass(fd, ipv6, parameters.trafficClass);
}

int readIntOption(int fd, int level, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, option, &value, &length) != 0) return -1;
  return value;
}

int requestBufferSize(int fd, int option, int bytes) {
  const int forced = option == SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
  if (setInt(fd, SOL_SOCKET, forced, bytes)) setInt(fd, SOL_SOCKET, option, bytes);
  return readIntOption(fd, SOL_SOCKET, option);
}

std::error_code normalized(const std::error_code& error) {
  if (error.category() == asio::system_category()) return std::error_code(error.value(), std::system_category());
  return error;
}

bool isWouldBlock(const std::error_code& raw) {
  const auto error = normalized(raw);
  return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

}  // namespace tavrel::net_detail
