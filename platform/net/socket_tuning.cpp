#include "platform/net/socket_tuning.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace tavrel {
namespace {

std::unexpected<SocketTuningError> failure(std::string_view option) {
  return std::unexpected(SocketTuningError{std::string(option), errno});
}

bool setInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool getInt(int fd, int level, int name, int& value) {
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0;
}

struct SocketKind {
  int family = AF_UNSPEC;
  int type = 0;
};

std::expected<SocketKind, SocketTuningError> kindOf(int fd) {
  SocketKind kind;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return failure("getsockname");
  kind.family = address.ss_family;
  if (!getInt(fd, SOL_SOCKET, SO_TYPE, kind.type)) return failure("SO_TYPE");
  return kind;
}

// The traffic class byte carries the DSCP in its upper six bits (the lower two are ECN).
bool setTrafficClass(int fd, int family, int dscp) {
  const int tos = dscp << 2;
  if (family == AF_INET6) return setInt(fd, IPPROTO_IPV6, IPV6_TCLASS, tos);
  return setInt(fd, IPPROTO_IP, IP_TOS, tos);
}

SocketServiceClass serviceClassOf(int dscp) {
  for (auto candidate : {SocketServiceClass::signaling, SocketServiceClass::interactiveVideo,
                         SocketServiceClass::background}) {
    if (dscpOf(candidate) == dscp) return candidate;
  }
  return SocketServiceClass::bestEffort;
}

}  // namespace

int dscpOf(SocketServiceClass serviceClass) {
  switch (serviceClass) {
    case SocketServiceClass::bestEffort: return 0;
    case SocketServiceClass::signaling: return 40;
    case SocketServiceClass::interactiveVideo: return 34;
    case SocketServiceClass::background: return 8;
  }
  return 0;
}

std::string SocketTuningError::description() const {
  return option + ": " + std::strerror(error);
}

std::expected<void, SocketTuningError> applySocketTuning(int fd, const SocketTuning& tuning) {
  auto kind = kindOf(fd);
  if (!kind) return std::unexpected(kind.error());
  if (kind->type == SOCK_STREAM) {
    if (!setInt(fd, IPPROTO_TCP, TCP_NODELAY, tuning.noDelay ? 1 : 0)) return failure("TCP_NODELAY");
    if (!setInt(fd, SOL_SOCKET, SO_KEEPALIVE, tuning.keepAlive ? 1 : 0)) return failure("SO_KEEPALIVE");
    if (tuning.keepAlive) {
      if (!setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, tuning.keepAliveIdle)) return failure("TCP_KEEPIDLE");
      if (!setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, tuning.keepAliveInterval)) return failure("TCP_KEEPINTVL");
      if (!setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, tuning.keepAliveCount)) return failure("TCP_KEEPCNT");
    }
  }
  if (!setTrafficClass(fd, kind->family, dscpOf(tuning.serviceClass))) {
    return failure(kind->family == AF_INET6 ? "IPV6_TCLASS" : "IP_TOS");
  }
  return {};
}

std::expected<SocketTuning, SocketTuningError> readSocketTuning(int fd) {
  auto kind = kindOf(fd);
  if (!kind) return std::unexpected(kind.error());
  SocketTuning tuning;
  int value = 0;
  if (kind->type == SOCK_STREAM) {
    if (!getInt(fd, IPPROTO_TCP, TCP_NODELAY, value)) return failure("TCP_NODELAY");
    tuning.noDelay = value != 0;
    if (!getInt(fd, SOL_SOCKET, SO_KEEPALIVE, value)) return failure("SO_KEEPALIVE");
    tuning.keepAlive = value != 0;
    if (tuning.keepAlive) {
      if (!getInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, tuning.keepAliveIdle)) return failure("TCP_KEEPIDLE");
      if (!getInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, tuning.keepAliveInterval)) return failure("TCP_KEEPINTVL");
      if (!getInt(fd, IPPROTO_TCP, TCP_KEEPCNT, tuning.keepAliveCount)) return failure("TCP_KEEPCNT");
    }
  }
  const bool v6 = kind->family == AF_INET6;
  if (!getInt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS, value)) {
    return failure(v6 ? "IPV6_TCLASS" : "IP_TOS");
  }
  tuning.serviceClass = serviceClassOf((value & 0xFF) >> 2);
  return tuning;
}

std::expected<void, int> connectWithTimeout(int fd, const sockaddr* address, socklen_t length,
                                            double timeoutSeconds) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(errno);
  const bool wasBlocking = (flags & O_NONBLOCK) == 0;
  if (wasBlocking && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno);
  auto restore = [&] {
    if (wasBlocking) ::fcntl(fd, F_SETFL, flags);
  };

  int error = 0;
  if (::connect(fd, address, length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      const int waitMs = timeoutSeconds > 0 ? static_cast<int>(std::ceil(std::min(timeoutSeconds, 2.0e6) * 1000)) : -1;
      pollfd entry{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&entry, 1, waitMs);
      } while (ready < 0 && errno == EINTR);
      if (ready < 0) {
        error = errno;
      } else if (ready == 0) {
        error = ETIMEDOUT;
      } else {
        socklen_t errorLength = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) error = errno;
      }
    }
  }
  restore();
  if (error != 0) return std::unexpected(error);
  return {};
}

}  // namespace tavrel
