#include "platform/net/linux/udp_batch_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tavrel {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

UdpAddress fromSockaddr(const sockaddr_storage& storage) {
  UdpAddress address;
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    std::memcpy(address.ip.data(), &in.sin_addr, 4);
    address.port = ntohs(in.sin_port);
    return address;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
  address.port = ntohs(in6.sin6_port);
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), in6.sin6_addr.s6_addr)) {
    std::memcpy(address.ip.data(), in6.sin6_addr.s6_addr + 12, 4);
    return address;
  }
  address.v6 = true;
  std::memcpy(address.ip.data(), in6.sin6_addr.s6_addr, 16);
  return address;
}

// The kernel's form of `address` for a socket of `family` (an IPv6 socket reaches IPv4
// addresses through their mapped form).
socklen_t toSockaddr(const UdpAddress& address, sa_family_t family, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port);
    std::memcpy(&in.sin_addr, address.ip.data(), 4);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(address.port);
  if (address.v6) {
    std::memcpy(in6.sin6_addr.s6_addr, address.ip.data(), 16);
  } else {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), in6.sin6_addr.s6_addr);
    std::memcpy(in6.sin6_addr.s6_addr + 12, address.ip.data(), 4);
  }
  return sizeof in6;
}

std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string UdpAddress::text() const {
  char ipText[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), ipText, sizeof ipText);
  const std::string port_ = std::to_string(port);
  return v6 ? "[" + std::string(ipText) + "]:" + port_ : std::string(ipText) + ":" + port_;
}

std::optional<UdpAddress> UdpAddress::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  UdpAddress address;
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), address.port);
  if (error != std::errc() || end != portText.data() + portText.size() || portText.empty()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address.v6 = true;
    host = host.substr(1, host.size() - 2);
  }
  const std::string hostText(host);
  if (::inet_pton(address.v6 ? AF_INET6 : AF_INET, hostText.c_str(), address.ip.data()) != 1) return std::nullopt;
  if (address.v6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.ip.begin())) {
    std::memmove(address.ip.data(), address.ip.data() + 12, 4);
    std::fill(address.ip.begin() + 4, address.ip.end(), 0);
    address.v6 = false;
  }
  return address;
}

std::size_t UdpAddress::Hash::operator()(const UdpAddress& address) const {
  // FNV-1a over the bytes that make the address.
  std::uint64_t hash = 1469598103934665603ull;
  const auto mix = [&](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
  for (std::size_t i = 0; i < (address.v6 ? 16u : 4u); ++i) mix(address.ip[i]);
  mix(static_cast<std::uint8_t>(address.port >> 8));
  mix(static_cast<std::uint8_t>(address.port));
  mix(address.v6 ? 1 : 0);
  return static_cast<std::size_t>(hash);
}

std::expected<std::unique_ptr<UdpBatchSocket>, std::string> UdpBatchSocket::bind(const std::string& host,
                                                                                  std::uint16_t port,
                                                                                  int bufferBytes) {
  const bool v6 = host.find(':') != std::string::npos;
  const auto wanted = UdpAddress::parse(v6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port));
  if (!wanted) return std::unexpected("not an IP address: " + host);
  const sa_family_t family = v6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errorText("socket"));
  // A forced size needs privileges; without them the kernel's ceiling applies.
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    const int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd, SOL_SOCKET, forced, &bufferBytes, sizeof bufferBytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, option, &bufferBytes, sizeof bufferBytes);
    }
  }
  sockaddr_storage storage{};
  const socklen_t length = toSockaddr(*wanted, family, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    const auto failure = errorText("bind");
    ::close(fd);
    return std::unexpected(failure);
  }
  socklen_t boundLength = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &boundLength);
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    const auto failure = errorText("eventfd");
    ::close(fd);
    return std::unexpected(failure);
  }
  return std::unique_ptr<UdpBatchSocket>(new UdpBatchSocket(fd, wakeFd, fromSockaddr(storage)));
}

UdpBatchSocket::UdpBatchSocket(int fd, int wakeFd, UdpAddress local)
    : fd_(fd), wakeFd_(wakeFd), local_(local), buffers_(new std::uint8_t[kBatch * kDatagramBytes]) {
  received_.reserve(kBatch);
}

UdpBatchSocket::~UdpBatchSocket() {
  ::close(fd_);
  ::close(wakeFd_);
}

std::span<const UdpBatchSocket::Datagram> UdpBatchSocket::receive(std::chrono::milliseconds timeout) {
  received_.clear();
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_storage, kBatch> sources{};
  const auto prepare = [&] {
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers_.get() + i * kDatagramBytes, kDatagramBytes};
      headers[i].msg_hdr = {};
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof sources[i];
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
  };
  prepare();
  int got = ::recvmmsg(fd_, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (got <= 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return {};
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
    }
    if (!(fds[0].revents & POLLIN)) return {};
    prepare();
    got = ::recvmmsg(fd_, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return {};
  }
  for (int i = 0; i < got; ++i) {
    // A datagram cut short by the buffer is not the sender's datagram: it is dropped.
    if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    received_.push_back({fromSockaddr(sources[static_cast<std::size_t>(i)]),
                         ByteView(buffers_.get() + static_cast<std::size_t>(i) * kDatagramBytes, headers[i].msg_len)});
  }
  return received_;
}

void UdpBatchSocket::send(std::span<const Send> datagrams) {
  const sa_family_t family = local_.v6 ? AF_INET6 : AF_INET;
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_storage, kBatch> targets{};
  while (!datagrams.empty()) {
    const std::size_t taken = std::min(datagrams.size(), kBatch);
    std::size_t count = 0;
    for (const auto& datagram : datagrams.first(taken)) {
      if (family == AF_INET && datagram.to.v6) continue;  // an IPv4 socket cannot reach it
      vectors[count] = {const_cast<std::uint8_t*>(datagram.bytes.data()), datagram.bytes.size()};
      headers[count].msg_hdr = {};
      headers[count].msg_hdr.msg_name = &targets[count];
      headers[count].msg_hdr.msg_namelen = toSockaddr(datagram.to, family, targets[count]);
      headers[count].msg_hdr.msg_iov = &vectors[count];
      headers[count].msg_hdr.msg_iovlen = 1;
      ++count;
    }
    std::size_t done = 0;
    while (done < count) {
      const int sent = ::sendmmsg(fd_, headers.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
      // A datagram the kernel refuses (its buffer full, an unreachable address) is skipped.
      done += sent > 0 ? static_cast<std::size_t>(sent) : 1;
    }
    datagrams = datagrams.subspan(taken);
  }
}

void UdpBatchSocket::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace tavrel
