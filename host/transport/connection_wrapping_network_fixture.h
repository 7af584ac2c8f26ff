#pragma once

// A peer-to-peer network that passes everything through to another, except that each connection
// its endpoints accept is handed to `wrap` first: tests put taps, scripted path lists and slow
// hand-overs between the host's transport and SimNet this way.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/task.h"
#include "platform/p2p/p2p.h"

namespace tavrel::testing {

class ConnectionWrappingNetwork final : public P2PNetwork {
 public:
  using Wrap = std::function<std::shared_ptr<P2PConnection>(std::shared_ptr<P2PConnection>)>;
  // Sees every accepted connection, or the error in its place, and may take its time.
  using HandOver =
      std::function<Task<P2PResult<std::shared_ptr<P2PConnection>>>(P2PResult<std::shared_ptr<P2PConnection>>)>;

  ConnectionWrappingNetwork(std::shared_ptr<P2PNetwork> inner, Wrap wrap)
      : ConnectionWrappingNetwork(std::move(inner), HandOver([wrap = std::move(wrap)](auto connection) {
                                    return wrapAtOnce(wrap, std::move(connection));
                                  })) {}
  ConnectionWrappingNetwork(std::shared_ptr<P2PNetwork> inner, HandOver handOver)
      : inner_(std::move(inner)), wrap_(std::make_shared<const HandOver>(std::move(handOver))) {}
  Task<P2PResult<std::shared_ptr<P2PEndpoint>>> bind(P2PBindOptions options) override {
    return wrapped(inner_, wrap_, std::move(options));
  }

 private:
  using SharedWrap = std::shared_ptr<const HandOver>;

  static Task<P2PResult<std::shared_ptr<P2PConnection>>> wrapAtOnce(Wrap wrap,
                                                                    P2PResult<std::shared_ptr<P2PConnection>> connection) {
    if (!connection) co_return connection;
    co_return wrap(*connection);
  }

  class Accepting final : public P2PAccepting {
   public:
    Accepting(std::shared_ptr<P2PAccepting> inner, SharedWrap wrap) : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
    Task<P2PResult<Bytes>> alpn() override { return inner_->alpn(); }
    Task<P2PResult<std::shared_ptr<P2PConnection>>> connection() override { return wrapped(inner_, wrap_); }

   private:
    static Task<P2PResult<std::shared_ptr<P2PConnection>>> wrapped(std::shared_ptr<P2PAccepting> inner,
                                                                    SharedWrap wrap) {
      auto connection = co_await inner->connection();
      auto handing = (*wrap)(std::move(connection));
      co_return co_await std::move(handing);
    }
    std::shared_ptr<P2PAccepting> inner_;
    SharedWrap wrap_;
  };

  class Incoming final : public P2PIncoming {
   public:
    Incoming(std::shared_ptr<P2PIncoming> inner, SharedWrap wrap) : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
    std::string remoteAddress() const override { return inner_->remoteAddress(); }
    Task<P2PResult<std::shared_ptr<P2PAccepting>>> accept() override { return wrapped(inner_, wrap_); }
    void refuse() override { inner_->refuse(); }

   private:
    static Task<P2PResult<std::shared_ptr<P2PAccepting>>> wrapped(std::shared_ptr<P2PIncoming> inner,
                                                                   SharedWrap wrap) {
      auto accepting = co_await inner->accept();
      if (!accepting) co_return accepting;
      co_return std::make_shared<Accepting>(*accepting, wrap);
    }
    std::shared_ptr<P2PIncoming> inner_;
    SharedWrap wrap_;
  };

  class Endpoint final : public P2PEndpoint {
   public:
    Endpoint(std::shared_ptr<P2PEndpoint> inner, SharedWrap wrap) : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
    const std::string& id() const override { return inner_->id(); }
    std::vector<std::string> boundSockets() const override { return inner_->boundSockets(); }
    P2PEndpointAddress address() const override { return inner_->address(); }
    Task<P2PResult<void>> online() override { return inner_->online(); }
    Task<std::shared_ptr<P2PIncoming>> acceptNext() override { return wrapped(inner_, wrap_); }
    Task<P2PResult<std::shared_ptr<P2PConnection>>> connect(P2PEndpointAddress address,
                                                            std::vector<std::string> alpns) override {
      return inner_->connect(std::move(address), std::move(alpns));
    }
    P2PCounters counters() const override { return inner_->counters(); }
    Task<void> close() override { return inner_->close(); }
    bool isClosed() const override { return inner_->isClosed(); }

   private:
    static Task<std::shared_ptr<P2PIncoming>> wrapped(std::shared_ptr<P2PEndpoint> inner, SharedWrap wrap) {
      auto incoming = co_await inner->acceptNext();
      if (!incoming) co_return nullptr;
      co_return std::make_shared<Incoming>(incoming, wrap);
    }
    std::shared_ptr<P2PEndpoint> inner_;
    SharedWrap wrap_;
  };

  static Task<P2PResult<std::shared_ptr<P2PEndpoint>>> wrapped(std::shared_ptr<P2PNetwork> inner, SharedWrap wrap,
                                                              P2PBindOptions options) {
    auto endpoint = co_await inner->bind(std::move(options));
    if (!endpoint) co_return endpoint;
    co_return std::make_shared<Endpoint>(*endpoint, wrap);
  }

  std::shared_ptr<P2PNetwork> inner_;
  SharedWrap wrap_;
};

}  // namespace tavrel::testing
