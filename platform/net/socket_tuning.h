#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavrel {

// What a connection's traffic is for; mapped to a DSCP code point in the IP header so that
// networks that honour it treat control, video and bulk file bytes differently.
enum class SocketServiceClass : std::uint8_t {
  bestEffort,
  signaling,         // CS5
  interactiveVideo,  // AF41
  background,        // CS1
};

// The DSCP value (0 ... 63) of a service class.
int dscpOf(SocketServiceClass serviceClass);

// Socket options applied to one TCP or UDP socket. Keep-alive times are whole seconds.
struct SocketTuning {
  bool noDelay = false;
  bool keepAlive = false;
  int keepAliveIdle = 0;
  int keepAliveInterval = 0;
  int keepAliveCount = 0;
  SocketServiceClass serviceClass = SocketServiceClass::bestEffort;
  bool operator==(const SocketTuning&) const = default;
};

struct SocketTuningError {
  std::string option;  // "TCP_NODELAY", "IP_TOS", ...
  int error = 0;       // errno
  std::string description() const;
  bool operator==(const SocketTuningError&) const = default;
};

// Applies `tuning` to an open socket (IPv4 or IPv6, TCP or UDP: the TCP options are skipped
// on a datagram socket). Stops at the first option the kernel refuses.
std::expected<void, SocketTuningError> applySocketTuning(int fd, const SocketTuning& tuning);

// What applySocketTuning would see: the options as the kernel reports them now.
std::expected<SocketTuning, SocketTuningError> readSocketTuning(int fd);

// Connects a blocking or non-blocking stream socket, giving up after `timeoutSeconds`
// (ETIMEDOUT). The socket's blocking mode is as before afterwards. 0 or less waits for the
// kernel's own SYN retries to end.
std::expected<void, int> connectWithTimeout(int fd, const sockaddr* address, socklen_t length,
                                            double timeoutSeconds);

}  // namespace tavrel
