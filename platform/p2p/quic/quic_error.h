#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tavrel::quic {

// Why an operation of the QUIC engine failed. `message` is the sentence shown to people and
// logged; `code` is the peer's application error code where one was received (a stream reset
// or stop, a connection closed by the peer with a code).
struct QuicError {
  enum class Kind : std::uint8_t {
    closed,       // the connection or endpoint is closed; `message` says why
    handshake,    // the TLS or QUIC handshake failed (wrong key, timeout, refused)
    reset,        // the peer reset the stream (`code`)
    stopped,      // the peer asked us to stop sending (`code`)
    limit,        // a size, count or queue limit was exceeded
    invalid,      // a call that does not fit the object's state (write after finish, ...)
    io,           // the socket failed
  };
  Kind kind = Kind::closed;
  std::string message;
  std::optional<std::uint64_t> code;
  bool operator==(const QuicError&) const = default;
};

template <class T>
using QuicResult = std::expected<T, QuicError>;

inline std::unexpected<QuicError> quicFailure(QuicError::Kind kind, std::string message,
                                              std::optional<std::uint64_t> code = std::nullopt) {
  return std::unexpected(QuicError{kind, std::move(message), code});
}

}  // namespace tavrel::quic
