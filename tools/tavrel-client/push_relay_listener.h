#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "core/protocol/notification_seal.h"

namespace tavrel {

class SocketFactory;
class TcpConnection;
class TcpListener;

// One request the relay took: "POST /push" with a JSON body.
struct PushRelayRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
  bool operator==(const PushRelayRequest&) const = default;

  static constexpr std::size_t kMaxBytes = 64 * 1024;
  // None while `bytes` hold less than a whole request; an error text when they never will.
  static std::expected<std::optional<PushRelayRequest>, std::string> parse(std::string_view bytes);
};

// What the phone makes of one push: the relay's JSON opened with its notification key.
struct OpenedPush {
  std::string token;
  bool production = false;
  std::string collapse;
  NotificationSeal::Payload payload;
};
std::expected<OpenedPush, std::string> openPush(std::string_view json, ByteView notificationKey);

// Text from the host shown on a terminal: control characters as escapes ("\n", "\x1b").
std::string escapedForTerminal(std::string_view text);

// The push relay played on this computer, for a reference client that is no phone: the host
// posts to it (plain HTTP on loopback) and each request's body goes to `onPush`, answered 200.
class PushRelayListener {
 public:
  static std::expected<std::unique_ptr<PushRelayListener>, std::string> start(
      SocketFactory& sockets, Executor& queue, const std::string& host, std::uint16_t port,
      std::function<void(PushRelayRequest)> onPush);
  ~PushRelayListener();
  std::uint16_t port() const;

 private:
  struct Exchange;
  PushRelayListener(std::shared_ptr<TcpListener> listener) : listener_(std::move(listener)) {}
  static void read(std::shared_ptr<Exchange> exchange);

  std::shared_ptr<TcpListener> listener_;
};

}  // namespace tavrel
