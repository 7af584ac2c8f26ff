#include "platform/p2p/p2p.h"

#include "platform/p2p/sim/sim_net.h"

#if __has_include("platform/p2p/quic/quic_p2p_network.h")
#include "platform/p2p/quic/quic_p2p_network.h"
#define TAVREL_HAS_QUIC_P2P 1
#endif

namespace tavrel {

namespace {

// A machine on a network of its own; the network lives as long as the machine's handle.
class LoneSimNetwork final : public P2PNetwork {
 public:
  explicit LoneSimNetwork(Executor& executor) : net_(executor, 1), machine_(net_.machine("local")) {}
  Task<P2PResult<std::shared_ptr<P2PEndpoint>>> bind(P2PBindOptions options) override {
    return machine_->bind(std::move(options));
  }

 private:
  SimNet net_;
  std::shared_ptr<P2PNetwork> machine_;
};

}  // namespace

std::shared_ptr<P2PNetwork> makeP2PNetwork(P2PBackendKind kind, Executor& executor) {
  switch (kind) {
    case P2PBackendKind::simulated: return std::make_shared<LoneSimNetwork>(executor);
    case P2PBackendKind::quic:
#ifdef TAVREL_HAS_QUIC_P2P
      return makeQuicP2PNetwork(executor);
#else
      return nullptr;
#endif
  }
  return nullptr;
}

}  // namespace tavrel
