#pragma once

// Plain POSIX sockets on 127.0.0.1 for tests that need a real kernel TCP connection without
// the transport layer: a connected pair, with knobs to make the sender's queue back up.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tavrel::testing {

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~ScopedFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopbackAddress(std::uint16_t port = 0) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A listening TCP socket on 127.0.0.1 with a kernel-chosen port.
struct LoopbackListener {
  ScopedFd fd;
  sockaddr_in address{};

  LoopbackListener() {
    fd = ScopedFd(::socket(AF_INET, SOCK_STREAM, 0));
    address = loopbackAddress();
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 8) != 0) {
      throw std::runtime_error("loopback listener");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  }
  ScopedFd accept() const { return ScopedFd(::accept(fd.get(), nullptr, nullptr)); }
};

// A connected TCP pair. With `bufferBytes` > 0 both the sender's send buffer and the
// receiver's receive buffer are set small, so that a reader that stops reading backs the
// sender's queue up quickly.
struct LoopbackTcpPair {
  ScopedFd sender;
  ScopedFd receiver;

  explicit LoopbackTcpPair(int bufferBytes = 0) {
    LoopbackListener listener;
    sender = ScopedFd(::socket(AF_INET, SOCK_STREAM, 0));
    if (bufferBytes > 0) {
      ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
      ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
    if (::connect(sender.get(), reinterpret_cast<const sockaddr*>(&listener.address), sizeof listener.address) != 0) {
      throw std::runtime_error("loopback connect");
    }
    receiver = listener.accept();
    if (receiver.get() < 0) throw std::runtime_error("loopback accept");
  }

  // Writes without blocking until the kernel takes no more; returns the bytes taken.
  std::size_t fillUntilFull() const {
    const int flags = ::fcntl(sender.get(), F_GETFL);
    ::fcntl(sender.get(), F_SETFL, flags | O_NONBLOCK);
    std::vector<std::uint8_t> block(16 * 1024, 0x5A);
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::send(sender.get(), block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::fcntl(sender.get(), F_SETFL, flags);
    return total;
  }

  // Reads exactly `count` bytes (blocking, with a generous failsafe per read).
  bool drain(std::size_t count) const {
    std::vector<std::uint8_t> block(64 * 1024);
    while (count > 0) {
      pollfd entry{receiver.get(), POLLIN, 0};
      if (::poll(&entry, 1, 10'000) != 1) return false;
      const ssize_t n = ::recv(receiver.get(), block.data(), std::min(block.size(), count), 0);
      if (n <= 0) return false;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace tavrel::testing
