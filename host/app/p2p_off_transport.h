#pragma once

#include <optional>
#include <string>

#include "host/session/session_p2p_transport.h"

namespace tavrel {

// The peer-to-peer side of a host that does not offer it: it never binds, admits or sends,
// and reports itself disconnected when started and stopped.
class P2POffTransport final : public SessionP2PTransport {
 public:
  void setCallbacks(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }
  void start() override;
  void stop() override;
  void send(const TavrelMessage&, HostClientID) override {}
  void drop(HostClientID, std::optional<std::string>) override {}
  void stopClient(HostClientID, std::string) override {}
  void sendBackdropStill(const msg::BackdropStill&, HostClientID) override {}
  void sendDeskBackdropStill(const msg::BackdropStill&, std::uint16_t, HostClientID) override {}
  void sendAudioBundle(const AudioBundle&, HostClientID) override {}
  void publishMediaRoute(HostClientID) override {}
  std::optional<std::string> localEndpointID() override { return std::nullopt; }
  std::optional<std::string> remoteEndpointID(HostClientID) override { return std::nullopt; }
  std::optional<HolepunchTally> holepunchTally() override { return std::nullopt; }

 private:
  Callbacks callbacks_;
};

}  // namespace tavrel
