#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/first_answer.h"
#include "platform/p2p/quic/quic_error.h"

namespace tavrel::quic {

class QuicConnectionCore;
struct QuicStreamCore;

// How one network path of a connection fares. The path in use comes first; a connection
// that moved from its relay to a direct path lists the relay behind it, unselected.
struct QuicPathStats {
  bool selected = false;
  bool relay = false;
  std::string remoteAddress;  // "host:port", "[v6]:port" for IPv6
  double rttSeconds = 0;
  std::uint64_t txDatagrams = 0;
  std::uint64_t rxDatagrams = 0;
  std::uint64_t txBytes = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t congestionEvents = 0;
  std::uint64_t lostPackets = 0;
  std::uint64_t lostBytes = 0;
  std::uint64_t mtu = 0;
  bool operator==(const QuicPathStats&) const = default;
};

struct QuicConnectionStats {
  std::uint64_t txDatagrams = 0;
  std::uint64_t rxDatagrams = 0;
  std::uint64_t lostPackets = 0;
  std::vector<QuicPathStats> paths;
  bool operator==(const QuicConnectionStats&) const = default;
};

// The sending half of a stream. Members are safe from any thread; waits answer through
// FirstAnswer. A default-made handle refers to nothing and fails every call.
class QuicSendStream {
 public:
  QuicSendStream() = default;
  QuicSendStream(std::shared_ptr<QuicConnectionCore> connection, std::shared_ptr<QuicStreamCore> stream);

  std::int64_t id() const;
  // Answers once the peer's stream window covers every byte (so a slow reader holds the
  // writer back); fails when the stream was stopped, reset or the connection closed first.
  FirstAnswer<QuicResult<void>> writeAll(ByteBuffer bytes);
  // Higher is sent first; equal priorities go in the order the streams got data.
  void setPriority(std::int32_t priority);
  // Queues the end of the stream after what was written; a second call fails.
  QuicResult<void> finish();
  void reset(std::uint64_t code);
  // None once everything including the end was acknowledged; else the peer's stop code.
  // Fails when the stream was reset here or the connection closed first.
  FirstAnswer<QuicResult<std::optional<std::uint64_t>>> stopped();
  // Bytes or the end not yet acknowledged (a write in progress counts); never waits.
  bool hasPendingData() const;

 private:
  std::shared_ptr<QuicConnectionCore> connection_;
  std::shared_ptr<QuicStreamCore> stream_;
};

// The receiving half of a stream.
class QuicRecvStream {
 public:
  QuicRecvStream() = default;
  QuicRecvStream(std::shared_ptr<QuicConnectionCore> connection, std::shared_ptr<QuicStreamCore> stream);

  std::int64_t id() const;
  // Exactly `count` bytes; fails when the stream ends or is reset first.
  FirstAnswer<QuicResult<ByteBuffer>> readExact(std::size_t count);
  // Everything up to the end; fails (and stops the stream) when it is longer than `limit`.
  FirstAnswer<QuicResult<ByteBuffer>> readToEnd(std::size_t limit);
  // What has arrived, at most `maxBytes`, waiting for at least one byte; none at the end.
  FirstAnswer<QuicResult<std::optional<ByteBuffer>>> readSome(std::size_t maxBytes);
  void stop(std::uint64_t code);

 private:
  std::shared_ptr<QuicConnectionCore> connection_;
  std::shared_ptr<QuicStreamCore> stream_;
};

struct QuicStreamPair {
  QuicSendStream send;
  QuicRecvStream recv;
};

// An established QUIC connection whose peer proved its Ed25519 key. Copies share the
// connection; dropping every copy does not close it (close() does, or the endpoint).
class QuicConnection {
 public:
  QuicConnection() = default;
  explicit QuicConnection(std::shared_ptr<QuicConnectionCore> core);

  // Lowercase hex of the key the peer proved in the handshake.
  const std::string& remoteIdentifier() const;
  // The protocol name the client asked for (the host may have agreed to none of its own).
  const Bytes& alpn() const;
  std::string remoteAddress() const;

  FirstAnswer<QuicResult<QuicStreamPair>> openBi();
  FirstAnswer<QuicResult<QuicSendStream>> openUni();
  FirstAnswer<QuicResult<QuicStreamPair>> acceptBi();
  FirstAnswer<QuicResult<QuicRecvStream>> acceptUni();

  FirstAnswer<QuicResult<ByteBuffer>> readDatagram();
  // Queues a datagram; fails when it is larger than maxDatagramSize(), the queue is full or
  // the connection closed.
  QuicResult<void> sendDatagram(ByteBuffer datagram);
  // None when the peer takes no datagrams.
  std::optional<std::size_t> maxDatagramSize() const;
  std::size_t datagramSendBufferSpace() const;

  void close(std::uint64_t code, std::string reason);
  // How it ended, once closed (none only when the endpoint went away first).
  FirstAnswer<std::optional<QuicClose>> closed();
  bool isClosed() const;
  std::optional<QuicClose> closeInfo() const;

  QuicConnectionStats stats() const;

  const std::shared_ptr<QuicConnectionCore>& core() const { return core_; }
  bool operator==(const QuicConnection& other) const { return core_ == other.core_; }

 private:
  std::shared_ptr<QuicConnectionCore> core_;
};

}  // namespace tavrel::quic
