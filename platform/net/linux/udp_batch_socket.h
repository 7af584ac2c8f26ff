#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"

namespace tavrel {

// A UDP address as the kernel gives it: cheap to hash, compare and copy, so a server that
// forwards many datagrams never turns addresses into text on the way. IPv4 addresses are kept
// in their own form (IPv4-mapped IPv6 sources are folded to IPv4).
struct UdpAddress {
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  bool v6 = false;

  // "1.2.3.4:5", "[2001:db8::1]:5".
  std::string text() const;
  // The form text() writes; none for anything else.
  static std::optional<UdpAddress> parse(std::string_view text);
  bool operator==(const UdpAddress&) const = default;

  struct Hash {
    std::size_t operator()(const UdpAddress& address) const;
  };
};

// One UDP socket read and written many datagrams at a time (one system call for a whole batch
// each way), with a large kernel buffer so that bursts wait there instead of being dropped.
// One thread uses it; wake() may be called from any.
class UdpBatchSocket {
 public:
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kDatagramBytes = 65536;

  // Binds `host`:`port` (0 picks a free port). A failure is the text of the socket error.
  static std::expected<std::unique_ptr<UdpBatchSocket>, std::string> bind(const std::string& host, std::uint16_t port,
                                                                           int bufferBytes = 8 << 20);
  ~UdpBatchSocket();
  UdpBatchSocket(const UdpBatchSocket&) = delete;
  UdpBatchSocket& operator=(const UdpBatchSocket&) = delete;

  struct Datagram {
    UdpAddress from;
    ByteView bytes;  // valid until the next receive()
  };
  // Waits up to `timeout` for datagrams or a wake(), then reads up to kBatch of those waiting.
  // Empty after a timeout or a wake.
  std::span<const Datagram> receive(std::chrono::milliseconds timeout);

  struct Send {
    UdpAddress to;
    ByteView bytes;
  };
  // Hands the datagrams to the kernel in batches. UDP: one the kernel will not take is lost, as
  // it would be on the way.
  void send(std::span<const Send> datagrams);

  // Ends a wait in receive() (thread-safe).
  void wake();

  std::uint16_t port() const { return local_.port; }
  const UdpAddress& localAddress() const { return local_; }

 private:
  UdpBatchSocket(int fd, int wakeFd, UdpAddress local);

  int fd_;
  int wakeFd_;
  UdpAddress local_;
  // Room for a batch of the largest datagrams, left uninitialised: the kernel writes what
  // arrives, so an idle socket, or one of small datagrams, keeps only the pages it touched.
  std::unique_ptr<std::uint8_t[]> buffers_;
  std::vector<Datagram> received_;
};

}  // namespace tavrel
