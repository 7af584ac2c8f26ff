#pragma once

#include <asio.hpp>

#include <memory>

#include "platform/net/tcp_connection.h"

namespace tavrel {

// A TcpConnection over a real socket; its I/O completes on the io_context's threads (the
// ThreadPool's), which must outlive the connection: make the pool first, destroy it last.
class AsioTcpConnection final : public TcpConnection {
 public:
  static std::shared_ptr<TcpConnection> dial(asio::io_context& io, NetEndpoint remote, TcpParameters parameters = {});
  // An accepted socket, already connected.
  static std::shared_ptr<TcpConnection> adopt(asio::ip::tcp::socket socket, TcpParameters parameters);

  ~AsioTcpConnection() override;

  void setStateHandler(StateHandler handler) override;
  void start(Executor& executor) override;
  void send(ByteBuffer bytes, SendCompletion completion = nullptr) override;
  void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) override;
  void cancel() override;
  State state() const override;
  const TcpParameters& parameters() const override;
  std::optional<NetEndpoint> remoteEndpoint() const override;
  std::optional<NetEndpoint> localEndpoint() const override;
  std::optional<std::size_t> unsentBytes() const override;
  std::optional<TcpSendQueue> sendQueue() const override;
  std::optional<TcpSocketOptions> socketOptions() const override;

  struct Impl;

 private:
  explicit AsioTcpConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel
