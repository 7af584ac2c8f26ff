#pragma once

// Helpers for the network layer's tests: plain blocking sockets on 127.0.0.1 for the far
// side, and a recorder that waits for events arriving from the pool threads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"

namespace tavrel::testing {

// Long enough for a loaded test machine; a test that waits this long has failed.
inline constexpr auto kEventDeadline = std::chrono::seconds(20);

// Collects values from any thread; waitFor() blocks until a predicate over them holds.
template <class T>
class Recorder {
 public:
  // Notifies under the lock: a waiter that sees its predicate hold may return and destroy
  // the recorder at once, so the condition variable must not be touched after unlocking.
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }

  // False when the deadline passed first.
  bool waitFor(const std::function<bool(const std::vector<T>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventDeadline, [&] { return done(values_); });
  }
  bool waitForCount(std::size_t count) {
    return waitFor([count](const std::vector<T>& values) { return values.size() >= count; });
  }

  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~RawSocket() { reset(); }

  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::uint16_t localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to 127.0.0.1 on a port the system chose; listening when backlog >= 0.
inline RawSocket rawBound(int type, int backlog = -1, int receiveBuffer = 0) {
  RawSocket socket(::socket(AF_INET, type, 0));
  if (receiveBuffer > 0) ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  auto address = loopback(0);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind failed";
  if (backlog >= 0 && ::listen(socket.fd(), backlog) != 0) ADD_FAILURE() << "listen failed";
  return socket;
}

inline RawSocket rawAccept(const RawSocket& listener) { return RawSocket(::accept(listener.fd(), nullptr, nullptr)); }

inline RawSocket rawConnect(std::uint16_t port) {
  RawSocket socket(::socket(AF_INET, SOCK_STREAM, 0));
  auto address = loopback(port);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect failed";
  return socket;
}

// Blocking; stops early at the end of the stream.
inline Bytes readExactly(int fd, std::size_t count) {
  Bytes bytes(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, bytes.data() + done, count - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

inline void writeAll(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

// Distinct bytes, so that reordering or loss shows.
inline Bytes patternBytes(std::size_t count, std::uint32_t seed) {
  Bytes bytes(count);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace tavrel::testing
