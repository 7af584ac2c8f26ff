#include "relay/relay_server.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/crypto/random.h"
#include "base/thread_name.h"

#include <algorithm>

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
  auto socket = UdpBatchSocket::bind(host, port);
  if (!socket) return std::unexpected(fmt::format("bad listen address {}: {}", host, socket.error()));
  socket_ = std::move(*socket);
  port_ = socket_->port();
  localAddress_ = socket_->localAddress().text();
  stopping_ = false;
  thread_ = std::thread([this] { serve(); });
  return {};
}

void RelayServer::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  socket_->wake();
  thread_.join();
}

std::size_t RelayServer::hostCount() {
  std::lock_guard lock(mutex_);
  return core_.hostCount();
}

std::size_t RelayServer::sessionCount() {
  std::lock_guard lock(mutex_);
  return core_.sessionCount();
}

// Each wake-up reads every datagram waiting (up to a batch), routes them all under one lock and
// sends what they produced in one go: the forwarded data straight from the receive buffers.
void RelayServer::serve() {
  nameThisThread("tavrel-relay");
  std::vector<UdpBatchSocket::Send> sends;
  std::vector<Outgoing> answers;
  double nextExpiry = Clock::system().monotonicNow() + 1;
  while (!stopping_) {
    const double untilExpiry = nextExpiry - Clock::system().monotonicNow();
    const auto batch = socket_->receive(std::chrono::milliseconds(std::max(0, static_cast<int>(untilExpiry * 1000) + 1)));
    sends.clear();
    answers.clear();
    {
      std::lock_guard lock(mutex_);
      const double now = Clock::system().monotonicNow();
      for (const auto& datagram : batch) {
        auto routed = core_.route(textOf(datagram.from), datagram.bytes, now);
        if (routed.forwardTo) {
          if (const auto* to = addressOf(*routed.forwardTo)) sends.push_back({*to, datagram.bytes});
        }
        for (auto& answer : routed.answers) answers.push_back(std::move(answer));
      }
      if (now >= nextExpiry) {
        core_.expire(now);
        nextExpiry = now + 1;
      }
    }
    for (const auto& answer : answers) {
      if (const auto* to = addressOf(answer.to)) sends.push_back({*to, answer.datagram});
    }
    socket_->send(sends);
  }
}

// The core keys peers by their text; the text of a source is made once, not per datagram. The
// caches are bounded: a flood of new sources empties them now and then.
const PeerAddress& RelayServer::textOf(const UdpAddress& address) {
  auto it = texts_.find(address);
  if (it != texts_.end()) return it->second;
  if (texts_.size() >= kCachedAddresses) texts_.clear();
  return texts_.emplace(address, address.text()).first->second;
}

const UdpAddress* RelayServer::addressOf(const PeerAddress& text) {
  auto it = addresses_.find(text);
  if (it != addresses_.end()) return &it->second;
  const auto parsed = UdpAddress::parse(text);
  if (!parsed) return nullptr;
  if (addresses_.size() >= kCachedAddresses) addresses_.clear();
  return &addresses_.emplace(text, *parsed).first->second;
}

}  // namespace tavrel::relay
