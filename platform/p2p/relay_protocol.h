#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/byte_buffer.h"

namespace tavrel::relay {

// The wire messages between the relay server (relay/) and the endpoints that use it. Every message starts with one type byte below 0x40, so a
// socket that also carries QUIC (whose packets always have the 0x40 bit set in their first
// byte) can tell the two apart. Fixed-size fields, no padding; texts are a u8 length and
// UTF-8 bytes; the session number is 8 bytes big-endian.
inline constexpr std::uint16_t kDefaultPort = 7842;
inline constexpr std::size_t kTokenSize = 32;  // the 64-hex access token, as bytes
inline constexpr std::size_t kIdSize = 32;     // an endpoint identifier: an Ed25519 public key
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::string_view kRegisterLabel = "tavrel-relay/register/v1";

using Token = std::array<std::uint8_t, kTokenSize>;
using EndpointKey = std::array<std::uint8_t, kIdSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

enum class MessageType : std::uint8_t {
  hello = 0x01,         // host -> relay: token, identifier; asks for a challenge
  challenge = 0x02,     // relay -> host: nonce
  registration = 0x03,  // host -> relay: token, identifier, nonce, signature
  registered = 0x04,    // relay -> host: keep-alive interval (u16 s), observed address
  keepAlive = 0x05,     // host -> relay: identifier
  keepAliveAck = 0x06,  // relay -> host: (empty)
  connect = 0x07,       // client -> relay: token, identifier of the host
  session = 0x08,       // relay -> client: session, the host's identifier and observed address
  incoming = 0x09,      // relay -> host: session, the client's observed address
  data = 0x0a,          // either side: session, an opaque packet
  refused = 0x0f,       // relay -> sender: reason, text
  punch = 0x10,         // endpoint -> endpoint, straight: session; opens NAT mappings, ignored on arrival
};

enum class RefusalReason : std::uint8_t {
  badToken = 1,
  badSignature = 2,
  staleChallenge = 3,
  rateLimited = 4,
  tooManyHosts = 5,
  tooManySessions = 6,
  unknownHost = 7,
  notRegistered = 8,
  unknownSession = 9,
};

struct Hello {
  Token token{};
  EndpointKey id{};
  bool operator==(const Hello&) const = default;
};
struct Challenge {
  Nonce nonce{};
  bool operator==(const Challenge&) const = default;
};
struct Registration {
  Token token{};
  EndpointKey id{};
  Nonce nonce{};
  Signature signature{};
  bool operator==(const Registration&) const = default;
};
struct Registered {
  std::uint16_t keepAliveSeconds = 0;
  std::string observed;
  bool operator==(const Registered&) const = default;
};
struct KeepAlive {
  EndpointKey id{};
  bool operator==(const KeepAlive&) const = default;
};
struct KeepAliveAck {
  bool operator==(const KeepAliveAck&) const = default;
};
struct Connect {
  Token token{};
  EndpointKey target{};
  bool operator==(const Connect&) const = default;
};
struct SessionOpened {
  std::uint64_t session = 0;
  EndpointKey host{};
  std::string hostObserved;
  bool operator==(const SessionOpened&) const = default;
};
struct Incoming {
  std::uint64_t session = 0;
  std::string clientObserved;
  bool operator==(const Incoming&) const = default;
};
struct Data {
  std::uint64_t session = 0;
  Bytes payload;
  bool operator==(const Data&) const = default;
};
struct Refused {
  RefusalReason reason = RefusalReason::badToken;
  std::string text;
  bool operator==(const Refused&) const = default;
};

// Sent by each side of a relayed session straight to the other's observed address, so both
// NATs hold a mapping for the direct path before QUIC validates it.
struct Punch {
  std::uint64_t session = 0;
  bool operator==(const Punch&) const = default;
};

using Message = std::variant<Hello, Challenge, Registration, Registered, KeepAlive, KeepAliveAck, Connect,
                             SessionOpened, Incoming, Data, Refused, Punch>;

Bytes encode(const Message& message);
// None for anything malformed: an unknown type, a short or over-long body.
std::optional<Message> decode(ByteView datagram);
// A data message is its type, its session and the packet it carries.
inline constexpr std::size_t kDataHeaderBytes = 9;
// The session of a data message, read in place without copying the packet; none for any other
// datagram.
std::optional<std::uint64_t> dataSession(ByteView datagram);
// True when the first byte marks a relay message rather than a QUIC packet.
bool isRelayDatagram(ByteView datagram);
// True for a well-formed punch: the one relay message that arrives from a peer rather than a
// relay. No QUIC packet is this short.
bool isPunch(ByteView datagram);

// The bytes a host signs to register `id` under the relay's `nonce`.
Bytes registrationTranscript(const EndpointKey& id, const Nonce& nonce);

// 64 lowercase or uppercase hexadecimal characters; none for anything else.
std::optional<Token> parseToken(std::string_view hex);

}  // namespace tavrel::relay
