#include "platform/p2p/relay_protocol.h"

#include <algorithm>
#include <cstring>

namespace tavrel::relay {
namespace {

class Writer {
 public:
  explicit Writer(MessageType type) { out_.push_back(static_cast<std::uint8_t>(type)); }
  template <std::size_t N>
  void put(const std::array<std::uint8_t, N>& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void u8(std::uint8_t value) { out_.push_back(value); }
  void u16(std::uint16_t value) {
    out_.push_back(static_cast<std::uint8_t>(value >> 8));
    out_.push_back(static_cast<std::uint8_t>(value));
  }
  void u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  void text(const std::string& value) {
    const std::size_t length = std::min<std::size_t>(value.size(), 255);
    out_.push_back(static_cast<std::uint8_t>(length));
    out_.insert(out_.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length));
  }
  void rest(const Bytes& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  template <std::size_t N>
  bool get(std::array<std::uint8_t, N>& out) {
    if (in_.size() < N) return false;
    std::memcpy(out.data(), in_.data(), N);
    in_ = in_.subspan(N);
    return true;
  }
  bool u8(std::uint8_t& out) {
    if (in_.empty()) return false;
    out = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (in_.size() < 2) return false;
    out = static_cast<std::uint16_t>(in_[0] << 8 | in_[1]);
    in_ = in_.subspan(2);
    return true;
  }
  bool u64(std::uint64_t& out) {
    if (in_.size() < 8) return false;
    out = 0;
    for (int i = 0; i < 8; ++i) out = out << 8 | in_[static_cast<std::size_t>(i)];
    in_ = in_.subspan(8);
    return true;
  }
  bool text(std::string& out) {
    std::uint8_t length = 0;
    if (!u8(length) || in_.size() < length) return false;
    out.assign(reinterpret_cast<const char*>(in_.data()), length);
    in_ = in_.subspan(length);
    return true;
  }
  Bytes rest() {
    Bytes out(in_.begin(), in_.end());
    in_ = {};
    return out;
  }
  bool done() const { return in_.empty(); }

 private:
  ByteView in_;
};

template <class T>
std::optional<Message> finish(Reader& reader, bool ok, T value) {
  if (!ok || !reader.done()) return std::nullopt;
  return Message{std::move(value)};
}

}  // namespace

Bytes encode(const Message& message) {
  return std::visit(
      [](const auto& m) -> Bytes {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          Writer w(MessageType::hello);
          w.put(m.token);
          w.put(m.id);
          return w.take();
        } else if constexpr (std::is_same_v<T, Challenge>) {
          Writer w(MessageType::challenge);
          w.put(m.nonce);
          return w.take();
        } else if constexpr (std::is_same_v<T, Registration>) {
          Writer w(MessageType::registration);
          w.put(m.token);
          w.put(m.id);
          w.put(m.nonce);
          w.put(m.signature);
          return w.take();
        } else if constexpr (std::is_same_v<T, Registered>) {
          Writer w(MessageType::registered);
          w.u16(m.keepAliveSeconds);
          w.text(m.observed);
          return w.take();
        } else if constexpr (std::is_same_v<T, KeepAlive>) {
          Writer w(MessageType::keepAlive);
          w.put(m.id);
          return w.take();
        } else if constexpr (std::is_same_v<T, KeepAliveAck>) {
          return Writer(MessageType::keepAliveAck).take();
        } else if constexpr (std::is_same_v<T, Connect>) {
          Writer w(MessageType::connect);
          w.put(m.token);
          w.put(m.target);
          return w.take();
        } else if constexpr (std::is_same_v<T, SessionOpened>) {
          Writer w(MessageType::session);
          w.u64(m.session);
          w.put(m.host);
          w.text(m.hostObserved);
          return w.take();
        } else if constexpr (std::is_same_v<T, Incoming>) {
          Writer w(MessageType::incoming);
          w.u64(m.session);
          w.text(m.clientObserved);
          return w.take();
        } else if constexpr (std::is_same_v<T, Data>) {
          Writer w(MessageType::data);
          w.u64(m.session);
          w.rest(m.payload);
          return w.take();
        } else if constexpr (std::is_same_v<T, Punch>) {
          Writer w(MessageType::punch);
          w.u64(m.session);
          return w.take();
        } else {
          Writer w(MessageType::refused);
          w.u8(static_cast<std::uint8_t>(m.reason));
          w.text(m.text);
          return w.take();
        }
      },
      message);
}

std::optional<std::uint64_t> dataSession(ByteView datagram) {
  if (datagram.size() < kDataHeaderBytes || datagram[0] != static_cast<std::uint8_t>(MessageType::data)) {
    return std::nullopt;
  }
  std::uint64_t session = 0;
  for (std::size_t i = 1; i < kDataHeaderBytes; ++i) session = session << 8 | datagram[i];
  return session;
}

bool isRelayDatagram(ByteView datagram) { return !datagram.empty() && datagram[0] < 0x40; }

bool isPunch(ByteView datagram) {
  return datagram.size() == 9 && datagram[0] == static_cast<std::uint8_t>(MessageType::punch);
}

std::optional<Message> decode(ByteView datagram) {
  if (!isRelayDatagram(datagram)) return std::nullopt;
  Reader r(datagram.subspan(1));
  switch (static_cast<MessageType>(datagram[0])) {
    case MessageType::hello: {
      Hello m;
      const bool ok = r.get(m.token) && r.get(m.id);
      return finish(r, ok, m);
    }
    case MessageType::challenge: {
      Challenge m;
      const bool ok = r.get(m.nonce);
      return finish(r, ok, m);
    }
    case MessageType::registration: {
      Registration m;
      const bool ok = r.get(m.token) && r.get(m.id) && r.get(m.nonce) && r.get(m.signature);
      return finish(r, ok, m);
    }
    case MessageType::registered: {
      Registered m;
      const bool ok = r.u16(m.keepAliveSeconds) && r.text(m.observed);
      return finish(r, ok, m);
    }
    case MessageType::keepAlive: {
      KeepAlive m;
      const bool ok = r.get(m.id);
      return finish(r, ok, m);
    }
    case MessageType::keepAliveAck:
      return finish(r, true, KeepAliveAck{});
    case MessageType::connect: {
      Connect m;
      const bool ok = r.get(m.token) && r.get(m.target);
      return finish(r, ok, m);
    }
    case MessageType::session: {
      SessionOpened m;
      const bool ok = r.u64(m.session) && r.get(m.host) && r.text(m.hostObserved);
      return finish(r, ok, m);
    }
    case MessageType::incoming: {
      Incoming m;
      const bool ok = r.u64(m.session) && r.text(m.clientObserved);
      return finish(r, ok, m);
    }
    case MessageType::data: {
      Data m;
      const bool ok = r.u64(m.session);
      if (ok) m.payload = r.rest();
      return finish(r, ok, std::move(m));
    }
    case MessageType::refused: {
      Refused m;
      std::uint8_t reason = 0;
      const bool ok = r.u8(reason) && reason >= 1 && reason <= 9 && r.text(m.text);
      m.reason = static_cast<RefusalReason>(reason);
      return finish(r, ok, m);
    }
    case MessageType::punch: {
      Punch m;
      const bool ok = r.u64(m.session);
      return finish(r, ok, m);
    }
  }
  return std::nullopt;
}

Bytes registrationTranscript(const EndpointKey& id, const Nonce& nonce) {
  // Sized once and filled in place (growing inserts trip a false bounds warning at -O3).
  Bytes out(kRegisterLabel.size() + id.size() + nonce.size());
  auto at = std::copy(kRegisterLabel.begin(), kRegisterLabel.end(), out.begin());
  at = std::copy(id.begin(), id.end(), at);
  std::copy(nonce.begin(), nonce.end(), at);
  return out;
}

std::optional<Token> parseToken(std::string_view hex) {
  if (hex.size() != 2 * kTokenSize) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Token token{};
  for (std::size_t i = 0; i < kTokenSize; ++i) {
    const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    token[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return token;
}

}  // namespace tavrel::relay
