#include "relay/relay_server.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/crypto/random.h"

namespace tavrel::relay {
namespace {

Nonce freshSecret() {
  Nonce secret{};
  if (!crypto::fillRandom(secret)) std::abort();  // no secure randomness: nothing safe to do
  return secret;
}

}  // namespace

std::string addressText(const asio::ip::udp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::optional<asio::ip::udp::endpoint> parseAddress(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  try {
    std::size_t used = 0;
    port = static_cast<unsigned>(std::stoul(text.substr(colon + 1), &used));
    if (used != text.size() - colon - 1 || port == 0 || port > 65535) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  asio::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port));
}

RelayServer::RelayServer(std::vector<Token> tokens, RelayLimits limits, RelayCore::Log log)
    : core_(std::move(tokens), freshSecret(), limits, std::move(log)) {}

RelayServer::~RelayServer() { stop(); }

std::expected<void, std::string> RelayServer::start(const std::string& host, std::uint16_t port) {
  asio::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return std::unexpected(fmt::format("bad listen address {}: {}", host, error.message()));
  const asio::ip::udp::endpoint local(address, port);
  socket_.open(local.protocol(), error);
  if (!error) socket_.bind(local, error);
  if (error) return std::unexpected(fmt::format("cannot bind {}:{}: {}", host, port, error.message()));
  port_ = socket_.local_endpoint().port();
  localAddress_ = addressText(socket_.local_endpoint());
  receiveNext();
  tick();
  thread_ = std::thread([this] { io_.run(); });
  return {};
}

void RelayServer::stop() {
  if (!thread_.joinable()) return;
  asio::post(io_, [this] {
    asio::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  });
  thread_.join();
}

std::size_t RelayServer::hostCount() {
  std::lock_guard lock(mutex_);
  return core_.hostCount();
}

void RelayServer::receiveNext() {
  socket_.async_receive_from(asio::buffer(buffer_), from_, [this](asio::error_code error, std::size_t size) {
    if (error == asio::error::operation_aborted || !socket_.is_open()) return;
    if (!error) {
      std::vector<Outgoing> out;
      {
        std::lock_guard lock(mutex_);
        out = core_.receive(addressText(from_), ByteView(buffer_.data(), size), Clock::system().monotonicNow());
      }
      for (const auto& packet : out) {
        const auto to = parseAddress(packet.to);
        if (!to) continue;
        asio::error_code ignored;
        socket_.send_to(asio::buffer(packet.datagram), *to, 0, ignored);  // UDP: a lost send is a lost packet
      }
    }
    receiveNext();
  });
}

void RelayServer::tick() {
  {
    std::lock_guard lock(mutex_);
    core_.expire(Clock::system().monotonicNow());
  }
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([this](asio::error_code error) {
    // A wait that had already expired when stop() cancelled it still arrives without an
    // error; only the closed socket tells it not to arm again and keep the thread alive.
    if (!error && socket_.is_open()) tick();
  });
}

}  // namespace tavrel::relay
