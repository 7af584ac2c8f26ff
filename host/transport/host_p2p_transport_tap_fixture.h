#pragma once

// The host's connections on SimNet with a tap between (stream_tap_fixture.h).

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/transport/connection_wrapping_network_fixture.h"
#include "host/transport/host_p2p_transport_fixture.h"
#include "host/transport/stream_tap_fixture.h"

namespace tavrel::testing {

// A transport on a tapped network with one phone admitted and, unless asked not to, its
// media route published.
class TappedTransportTest : public HostP2PTransportTest {
 protected:
  void admitPhone(std::uint8_t seed = 7, bool publishRoute = true) {
    makeTransport(std::make_shared<ConnectionWrappingNetwork>(
        net->machine("mac"), [tap = tap](std::shared_ptr<P2PConnection> connection) -> std::shared_ptr<P2PConnection> {
          return std::make_shared<TapConnection>(std::move(connection), tap);
        }));
    wireMediaCallbacks();
    startAndBind();
    phone = dial(seed);
    ASSERT_EQ(added.size(), 1u);
    client = added.front();
    if (!publishRoute) return;
    transport->publishMediaRoute(client);
    scheduler.runUntilIdle();
    ASSERT_TRUE(transport->mediaRoute(client));
  }

  // Adds the video callbacks to those the base fixture records.
  void wireMediaCallbacks() {
    HostP2PTransport::Callbacks callbacks;
    callbacks.onStateChange = [this](const ConnectionState& state) { states.push_back(state); };
    callbacks.onClientAdded = [this](HostClientID id) { added.push_back(id); };
    callbacks.onClientRemoved = [this](HostClientID id) { removed.push_back(id); };
    callbacks.allocateClientID = []() -> std::optional<HostClientID> { return HostClientID{Uuid::random()}; };
    callbacks.onMessage = [this](HostClientID id, const TavrelMessage& message) { messages.emplace_back(id, message); };
    callbacks.onVideoFrameSkipped = [this](HostClientID pipeline, int inFlight) {
      skipped.emplace_back(pipeline, inFlight);
    };
    callbacks.onKeyframeResolved = [this](HostClientID pipeline, double time, bool delivered) {
      std::lock_guard guard(resolvedLock);
      resolved.push_back({pipeline, time, delivered});
    };
    transport->setCallbacks(std::move(callbacks));
  }

  // The next stream the host opened towards the phone and finished, read to its end; streams
  // the host reset on the way are passed over. None when nothing came within the time.
  std::optional<ByteBuffer> readNextStream(double seconds = 5.0) {
    for (;;) {
      auto stream = run(phone.connection->acceptUni(), seconds);
      if (!stream || !stream->has_value()) return std::nullopt;
      auto body = run((**stream)->readToEnd(16 << 20), seconds);
      if (!body) return std::nullopt;
      if (body->has_value()) return **body;
      if (body->error().kind != P2PErrorKind::streamReset) return std::nullopt;
    }
  }

  struct Resolution {
    HostClientID pipeline;
    double presentationTime = 0;
    bool delivered = false;
    bool operator==(const Resolution&) const = default;
  };

  std::vector<Resolution> resolutions() {
    std::lock_guard guard(resolvedLock);
    return resolved;
  }

  std::shared_ptr<StreamTap> tap = std::make_shared<StreamTap>();
  Phone phone;
  HostClientID client;
  std::vector<std::pair<HostClientID, int>> skipped;
  std::mutex resolvedLock;
  std::vector<Resolution> resolved;
};

}  // namespace tavrel::testing
