#include "platform/net/tcp_socket_metrics.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tavrel {
namespace {

bool isTCP(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  int protocol = 0;
  length = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == IPPROTO_TCP;
}

std::optional<std::int64_t> queueFigure(int fd, unsigned long request) {
  int value = 0;
  if (::ioctl(fd, request, &value) != 0 || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> unsentBytes(int fd) {
  if (!isTCP(fd)) return std::nullopt;
  if (auto unsent = queueFigure(fd, SIOCOUTQNSD)) return unsent;
  return queueFigure(fd, SIOCOUTQ);
}

std::optional<std::int64_t> unacknowledgedBytes(int fd) {
  if (!isTCP(fd)) return std::nullopt;
  return queueFigure(fd, SIOCOUTQ);
}

}  // namespace tavrel
