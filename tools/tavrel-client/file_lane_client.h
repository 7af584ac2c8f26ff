#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "core/protocol/lan_file_lane_crypto.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/tcp_message_framer.h"
#include "platform/net/socket_factory.h"
#include "platform/net/net_endpoint.h"
#include "platform/net/tcp_connection.h"

namespace tavrel {

// The device's end of a file lane. Given the port and token of a fileLaneGrant and the
// device's armed LAN session, it dials the lane, sends the hello, checks the host's accept
// and then carries sealed fileChunk and fileEnd frames both ways.
//
// Every event runs on the executor given to dial(), in order. Thread-safe otherwise.
class FileLaneClient : public std::enable_shared_from_this<FileLaneClient> {
 public:
  struct Events {
    std::function<void()> onAccepted;
    std::function<void(const TavrelMessage&)> onMessage;
    // Once, for an end the client did not ask for: the host closed the lane, a frame did not
    // open or decode, the connection failed.
    std::function<void(const std::string& reason)> onClosed;
  };

  // Fails when the token cannot key a lane (not 16 bytes) or the hello cannot be sealed.
  static std::expected<std::shared_ptr<FileLaneClient>, LANFileLaneCrypto::Failure> dial(
      SocketFactory& sockets, Executor& executor, NetEndpoint host, ByteView token, const LANSessionCrypto& session,
      Events events);

  ~FileLaneClient();
  FileLaneClient(const FileLaneClient&) = delete;
  FileLaneClient& operator=(const FileLaneClient&) = delete;

  // A fileChunk or fileEnd, sealed in the lane's client-to-host direction. Any other message
  // is refused (`notAFileMessage`) and nothing is sent.
  std::expected<void, LANFileLaneCrypto::Failure> send(const TavrelMessage& message,
                                                       TcpConnection::SendCompletion completion = nullptr);
  // A fileChunk of `bytes`, sealed straight from them (no encoded copy first).
  std::expected<void, LANFileLaneCrypto::Failure> sendChunk(Uuid transferID, std::uint64_t offset, ByteView bytes,
                                                            TcpConnection::SendCompletion completion = nullptr);
  // Any message, sealed as the lane's next frame: for tests of a device that misbehaves.
  std::expected<void, LANFileLaneCrypto::Failure> sendAnyMessage(const TavrelMessage& message);
  // Bytes as they stand, for the same tests.
  void sendRaw(ByteBuffer bytes, TcpConnection::SendCompletion completion = nullptr);
  // Stops taking bytes from the host while the connection stays open: a receiver that
  // stalls, so that the host's sends back up.
  void pauseReading();
  // Ends the lane from this side; no onClosed follows.
  void close();

  bool isAccepted() const;
  TcpConnection& connection() { return *connection_; }

 private:
  FileLaneClient(std::shared_ptr<LANFileLaneCrypto> crypto, Bytes token, Events events);
  void read();
  void received(const ByteBuffer& bytes, bool isComplete, const std::optional<NetError>& error);
  void end(const std::string& reason);

  const std::shared_ptr<LANFileLaneCrypto> crypto_;
  const Bytes token_;
  Events events_;
  std::shared_ptr<TcpConnection> connection_;
  TCPMessageFramer framer_;
  mutable std::mutex mutex_;
  bool accepted_ = false;
  bool ended_ = false;
  bool paused_ = false;
};

}  // namespace tavrel
