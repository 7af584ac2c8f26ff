#include "platform/p2p/quic/quic_endpoint.h"

#include "platform/p2p/quic/quic_endpoint_core.h"
#include "platform/p2p/quic/quic_io_loop.h"

namespace tavrel::quic {

QuicResult<std::shared_ptr<QuicEndpoint>> QuicEndpoint::bind(QuicEndpointConfig config) {
  auto tls = QuicTls::make(config.nodeSecret, config.alpns);
  if (!tls) return std::unexpected(tls.error());
  std::shared_ptr<QuicEndpoint> endpoint(new QuicEndpoint());
  endpoint->loop_ = std::make_shared<QuicIoLoop>();
  endpoint->core_ = std::make_shared<QuicEndpointCore>(endpoint->loop_, std::move(*tls), config.limits);
  endpoint->core_->setLog(std::move(config.log));
  auto bound = endpoint->core_->bind(config.bindHost, config.bindPort);
  if (!bound) {
    endpoint->loop_->stop();
    return std::unexpected(bound.error());
  }
  endpoint->core_->start();
  return endpoint;
}

QuicEndpoint::~QuicEndpoint() { close(); }

const std::string& QuicEndpoint::identifier() const { return core_->tls().identifier(); }

std::uint16_t QuicEndpoint::port() const { return core_->port(); }

std::string QuicEndpoint::boundSocket() const { return core_->boundSocket(); }

FirstAnswer<std::optional<QuicConnection>> QuicEndpoint::acceptNext() {
  FirstAnswer<std::optional<QuicConnection>> answer(std::nullopt);
  core_->acceptNext(answer.producer());
  return answer;
}

FirstAnswer<QuicResult<QuicConnection>> QuicEndpoint::dial(const std::string& host, std::uint16_t port,
                                                           const std::string& identifier,
                                                           std::vector<std::string> alpns) {
  FirstAnswer<QuicResult<QuicConnection>> answer(quicFailure(QuicError::Kind::endpointClosed, "the endpoint is closed"));
  core_->dial(host, port, identifier, std::move(alpns), answer.producer());
  return answer;
}

void QuicEndpoint::useRelays(std::vector<QuicRelayTarget> relays, crypto::Ed25519PrivateKey key) {
  core_->useRelays(std::move(relays), std::move(key));
}

FirstAnswer<bool> QuicEndpoint::waitOnline() {
  FirstAnswer<bool> answer(false);
  core_->waitOnline(answer.producer());
  return answer;
}

std::optional<std::string> QuicEndpoint::homeRelay() const { return core_->homeRelay(); }

std::optional<std::string> QuicEndpoint::relayRefusal() const { return core_->relayRefusal(); }

FirstAnswer<QuicResult<QuicConnection>> QuicEndpoint::dialViaRelay(const QuicRelayTarget& relay,
                                                                   const relay::EndpointKey& target,
                                                                   const std::string& identifier,
                                                                   std::vector<std::string> alpns) {
  FirstAnswer<QuicResult<QuicConnection>> answer(quicFailure(QuicError::Kind::endpointClosed, "the endpoint is closed"));
  core_->dialViaRelay(relay, target, identifier, std::move(alpns), answer.producer());
  return answer;
}

void QuicEndpoint::close() {
  if (!loop_ || closed_.exchange(true)) return;
  auto core = core_;
  loop_->post([core] { core->shutdown(true); });
  loop_->stop();
  core->shutdown(true);
}

void QuicEndpoint::vanish() {
  if (!loop_ || closed_.exchange(true)) return;
  auto core = core_;
  loop_->post([core] { core->shutdown(false); });
  loop_->stop();
  core->shutdown(false);
}

bool QuicEndpoint::isClosed() const { return closed_.load(); }

std::map<std::string, std::uint64_t> QuicEndpoint::counters() const { return core_->counters(); }

}  // namespace tavrel::quic
