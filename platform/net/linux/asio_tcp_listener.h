#pragma once

#include <asio.hpp>

#include <expected>
#include <memory>

#include "platform/net/tcp_listener.h"

namespace tavrel {

// A TcpListener over a real socket. The io_context must outlive the listener and every
// connection it made.
class AsioTcpListener final : public TcpListener {
 public:
  static std::expected<std::shared_ptr<TcpListener>, NetError> make(asio::io_context& io, Options options);

  ~AsioTcpListener() override;

  void setStateHandler(StateHandler handler) override;
  void setNewConnectionHandler(ConnectionHandler handler) override;
  void start(Executor& executor) override;
  void cancel() override;
  State state() const override;
  std::uint16_t port() const override;
  const Options& options() const override;

  struct Impl;

 private:
  explicit AsioTcpListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel
