#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tavrel::quic {

// Why an operation of the QUIC engine failed. `message` is the sentence shown to people and
// logged; `code` is the peer's application error code where one was received (a stream reset
// or stop, a connection closed by the peer with a code).
// How a connection ended.
struct QuicClose {
  enum class Kind : std::uint8_t {
    local,           // close() here
    remote,          // the peer closed it with an application code and reason
    endpointClosed,  // our endpoint closed
    timedOut,        // idle timeout
    lost,            // a handshake or transport failure, or the peer's transport error
  };
  Kind kind = Kind::lost;
  std::uint64_t code = 0;
  std::string reason;  // the application reason, or what ended the connection
  bool operator==(const QuicClose&) const = default;
};

struct QuicError {
  enum class Kind : std::uint8_t {
    closed,                // the connection is closed; `close` says how
    endpointClosed,        // the endpoint is closed
    handshake,             // the TLS or QUIC handshake failed (wrong key, timeout, refused)
    reset,                 // the stream was reset: by the peer (`code`) when reading, by us when writing
    stopped,               // the peer asked us to stop sending (`code`)
    finished,              // a write after finish(), or a second finish()
    endOfStream,           // the stream ended before the bytes asked for
    tooLong,               // readToEnd: more than the limit
    datagramTooLarge,      // larger than the path or the peer takes
    datagramsUnsupported,  // the peer takes no datagrams
    datagramQueueFull,     // no room in the datagram send queue
    cancelled,             // the wait was cancelled
    invalid,               // a call that does not fit the object's state
    io,                    // the socket failed
  };
  Kind kind = Kind::closed;
  std::string message;
  std::optional<std::uint64_t> code;
  std::optional<QuicClose> close;
  bool operator==(const QuicError&) const = default;
};

template <class T>
using QuicResult = std::expected<T, QuicError>;

inline std::unexpected<QuicError> quicFailure(QuicError::Kind kind, std::string message,
                                              std::optional<std::uint64_t> code = std::nullopt) {
  return std::unexpected(QuicError{kind, std::move(message), code, std::nullopt});
}

}  // namespace tavrel::quic
