#include "tools/tavrel-client/push_relay_listener.h"

#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/net/socket_factory.h"

namespace tavrel {

namespace {

std::string lowerCasedHeader(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

std::expected<std::optional<PushRelayRequest>, std::string> PushRelayRequest::parse(std::string_view bytes) {
  const auto headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (bytes.size() > kMaxBytes) return std::unexpected(std::string("request head too long"));
    return std::nullopt;
  }
  const std::string_view head = bytes.substr(0, headEnd);
  const auto firstEnd = head.find("\r\n");
  const std::string_view first = head.substr(0, firstEnd);
  const auto space = first.find(' ');
  const auto lastSpace = first.rfind(' ');
  if (space == std::string_view::npos || lastSpace == space) return std::unexpected(std::string("bad request line"));
  PushRelayRequest request;
  request.method = std::string(first.substr(0, space));
  request.path = std::string(first.substr(space + 1, lastSpace - space - 1));
  std::optional<std::size_t> length;
  std::size_t at = firstEnd;
  while (at != std::string_view::npos && at < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    at = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lowerCasedHeader(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    if (name == "content-type") request.contentType = std::string(value);
    if (name == "content-length") {
      std::size_t parsed = 0;
      const auto [end2, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (ec != std::errc() || end2 != value.data() + value.size()) {
        return std::unexpected(std::string("bad content-length"));
      }
      length = parsed;
    }
  }
  if (!length) return std::unexpected(std::string("no content-length"));
  if (headEnd + 4 + *length > kMaxBytes) return std::unexpected(std::string("request too long"));
  if (bytes.size() < headEnd + 4 + *length) return std::nullopt;
  request.body = std::string(bytes.substr(headEnd + 4, *length));
  return request;
}

std::expected<OpenedPush, std::string> openPush(std::string_view json, ByteView notificationKey) {
  const auto body = nlohmann::json::parse(json, nullptr, false);
  if (!body.is_object() || body.size() != 5) return std::unexpected(std::string("not an object of five members"));
  for (const char* member : {"token", "c", "n", "collapse"}) {
    if (!body.contains(member) || !body[member].is_string()) {
      return std::unexpected(std::string("\"") + member + "\" is not a string");
    }
  }
  if (!body.contains("production") || !body["production"].is_boolean()) {
    return std::unexpected(std::string("\"production\" is not a boolean"));
  }
  auto key = NotificationSeal::key(notificationKey);
  if (!key) return std::unexpected(std::string("no usable notification key"));
  auto payload = NotificationSeal::unseal({body["c"].get<std::string>(), body["n"].get<std::string>()}, *key);
  if (!payload) return std::unexpected(std::string("the sealed notification does not open with this key"));
  return OpenedPush{body["token"].get<std::string>(), body["production"].get<bool>(),
                    body["collapse"].get<std::string>(), std::move(*payload)};
}

std::string escapedForTerminal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

struct PushRelayListener::Exchange {
  std::shared_ptr<TcpConnection> connection;
  std::function<void(PushRelayRequest)> onPush;
  std::string received;
};

std::expected<std::unique_ptr<PushRelayListener>, std::string> PushRelayListener::start(
    SocketFactory& sockets, Executor& queue, const std::string& host, std::uint16_t port,
    std::function<void(PushRelayRequest)> onPush) {
  auto listener = sockets.listen({.host = host, .port = port});
  if (!listener) return std::unexpected("cannot listen on " + host + ":" + std::to_string(port));
  (*listener)->setNewConnectionHandler([&queue, onPush](std::shared_ptr<TcpConnection> connection) {
    auto exchange = std::make_shared<Exchange>(Exchange{connection, onPush, {}});
    connection->start(queue);
    read(exchange);
  });
  (*listener)->start(queue);
  return std::unique_ptr<PushRelayListener>(new PushRelayListener(std::move(*listener)));
}

PushRelayListener::~PushRelayListener() { listener_->cancel(); }

std::uint16_t PushRelayListener::port() const { return listener_->port(); }

void PushRelayListener::read(std::shared_ptr<Exchange> exchange) {
  exchange->connection->receive(1, 16 * 1024, [exchange](ByteBuffer bytes, bool isComplete,
                                                         const std::optional<NetError>& error) {
    exchange->received.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto parsed = PushRelayRequest::parse(exchange->received);
    const auto answer = [&](std::string_view status) {
      const std::string reply = "HTTP/1.1 " + std::string(status) + "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      exchange->connection->send(ByteBuffer::copyOf(asBytes(reply)),
                                 [exchange](const std::optional<NetError>&) { exchange->connection->cancel(); });
    };
    if (!parsed) {
      answer("400 Bad Request");
      return;
    }
    if (*parsed) {
      const bool isPush = (*parsed)->method == "POST" && (*parsed)->path == "/push";
      answer(isPush ? "200 OK" : "404 Not Found");
      if (isPush && exchange->onPush) exchange->onPush(std::move(**parsed));
      return;
    }
    if (isComplete || error) {
      exchange->connection->cancel();
      return;
    }
    read(exchange);
  });
}

}  // namespace tavrel
