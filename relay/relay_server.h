#pragma once

#include <asio.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/net/linux/udp_batch_socket.h"
#include "relay/relay_core.h"

namespace tavrel::relay {

// The relay on one UDP socket, served by a thread of its own.
class RelayServer {
 public:
  RelayServer(std::vector<Token> tokens, RelayLimits limits, RelayCore::Log log);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds `host`:`port` (0 picks a free port) and starts serving. A failure is the text of
  // the socket error.
  std::expected<void, std::string> start(const std::string& host, std::uint16_t port);
  void stop();
  std::uint16_t port() const { return port_; }
  // The bound address as "ip:port" ("[v6]:port"); empty before start().
  const std::string& localAddress() const { return localAddress_; }

  std::size_t hostCount();
  std::size_t sessionCount();

 private:
  static constexpr std::size_t kCachedAddresses = 65536;

  void serve();
  const PeerAddress& textOf(const UdpAddress& address);
  // None for a text that is no address.
  const UdpAddress* addressOf(const PeerAddress& text);

  std::unique_ptr<UdpBatchSocket> socket_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;  // guards core_ for readers on other threads
  RelayCore core_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string localAddress_;
  // The serving thread's alone.
  std::unordered_map<UdpAddress, PeerAddress, UdpAddress::Hash> texts_;
  std::unordered_map<PeerAddress, UdpAddress> addresses_;
};

std::string addressText(const asio::ip::udp::endpoint& endpoint);
std::optional<asio::ip::udp::endpoint> parseAddress(const std::string& text);

}  // namespace tavrel::relay
