#pragma once

// Pieces shared by the socket objects of this folder; not for callers outside it.

#include <asio.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/net/net_endpoint.h"
#include "platform/net/net_error.h"
#include "platform/net/network_parameters.h"

#include <memory>
#include <mutex>

namespace tavrel::net_detail {

// A numeric address, IPv6 scope ids included; hosts to look up fail with EINVAL.
std::expected<asio::ip::address, NetError> parseAddress(std::string_view host);

// Unmaps ::ffff:a.b.c.d so that callers see the IPv4 address the peer really has.
asio::ip::address unmapped(const asio::ip::address& address);

template <class Endpoint>
NetEndpoint toNetEndpoint(const Endpoint& endpoint) {
  return NetEndpoint{unmapped(endpoint.address()).to_string(), endpoint.port()};
}

// Marks outgoing packets (IP_TOS, and IPV6_TCLASS on IPv6 sockets).
std::error_code applyTrafficClass(int fd, bool ipv6, TrafficClass trafficClass);

// TCP_NODELAY, SO_KEEPALIVE with its timings, the traffic class.
std::error_code applyTcpOptions(int fd, bool ipv6, const TcpParameters& parameters);

// Asks for a socket buffer of `bytes` (SO_SNDBUF or SO_RCVBUF). Tries the privileged form
// first, which may exceed the system's cap, and falls back to the capped one. Returns what
// the kernel then reports.
int requestBufferSize(int fd, int option, int bytes);
int readIntOption(int fd, int level, int option);

bool isWouldBlock(const std::error_code& error);

// asio reports system errors in a category of its own ("asio.system") that std::errc
// conditions do not match; callers get them in std::system_category.
std::error_code normalized(const std::error_code& error);
inline NetError netError(const std::error_code& error) { return NetError{normalized(error)}; }

// Installs `handler` in the owner's `slot` under its lock unless the owner is cancelled. The
// replaced handler is destroyed after the lock is released, so its captures may take locks.
template <class Impl, class Handler>
void installHandler(Impl& impl, std::shared_ptr<const Handler> Impl::*slot, Handler handler) {
  auto stored = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(impl.mutex);
  if (impl.state == decltype(impl.state)::cancelled) return;
  std::swap(impl.*slot, stored);
}

}  // namespace tavrel::net_detail
