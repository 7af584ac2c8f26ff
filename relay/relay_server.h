#pragma once

#include <asio.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

 private:
  void receiveNext();
  void tick();

  asio::io_context io_;
  asio::ip::udp::socket socket_{io_};
  asio::steady_timer timer_{io_};
  std::mutex mutex_;  // guards core_ for readers on other threads
  RelayCore core_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string localAddress_;
  std::array<std::uint8_t, 65536> buffer_{};
  asio::ip::udp::endpoint from_;
};

std::string addressText(const asio::ip::udp::endpoint& endpoint);
std::optional<asio::ip::udp::endpoint> parseAddress(const std::string& text);

}  // namespace tavrel::relay
