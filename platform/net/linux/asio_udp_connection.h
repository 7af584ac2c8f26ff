#pragma once

#include <asio.hpp>

#include <expected>
#include <memory>

#include "platform/net/udp_connection.h"

namespace tavrel {

// A UdpConnection over a real socket. The io_context must outlive the socket. A connected
// socket delivers only datagrams from its peer, as the simulated one does.
class AsioUdpConnection final : public UdpConnection {
 public:
  // `remote.host` must be a numeric address.
  static std::expected<std::shared_ptr<UdpConnection>, NetError> connect(asio::io_context& io, const NetEndpoint& remote,
                                                                         UdpParameters parameters = {});
  // `local.host` must be a numeric address ("0.0.0.0", "127.0.0.1", "::"); port 0 lets the
  // system choose.
  static std::expected<std::shared_ptr<UdpConnection>, NetError> bind(asio::io_context& io, const NetEndpoint& local,
                                                                      UdpParameters parameters = {});

  ~AsioUdpConnection() override;

  void setStateHandler(StateHandler handler) override;
  void setPathHandler(PathHandler handler) override;
  void start(Executor& executor) override;
  void send(ByteBuffer datagram, SendCompletion completion = nullptr) override;
  void sendTo(const NetEndpoint& destination, ByteBuffer datagram, SendCompletion completion = nullptr) override;
  void sendParts(ByteBuffer head, ByteBuffer tail, SendCompletion completion = nullptr) override;
  bool sendBatch(std::vector<Parts> datagrams, SendCompletion lastDone = nullptr) override;
  void receive(ReceiveHandler handler) override;
  void receiveBatch(BatchReceiveHandler handler) override;
  void cancel() override;
  State state() const override;
  PathUpdate path() const override;
  std::optional<NetEndpoint> remoteEndpoint() const override;
  NetEndpoint localEndpoint() const override;
  const UdpParameters& parameters() const override;
  int grantedSendBufferBytes() const override;
  int grantedReceiveBufferBytes() const override;

  struct Impl;

 private:
  explicit AsioUdpConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel
