#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/ports/session_p2p_transport.h"
#include "host/transport/host_p2p_transport.h"

namespace tavrel {

// The peer-to-peer transport behind the session's seam: passes each operation and callback
// through, converting the transport's value types to the seam's, and reads the transport's
// own state inside a synchronous hop onto its queue.
class P2PTransportAdapter final : public SessionP2PTransport {
 public:
  static std::shared_ptr<P2PTransportAdapter> make(HostP2PTransport::Environment environment);
  explicit P2PTransportAdapter(std::shared_ptr<HostP2PTransport> transport) : transport_(std::move(transport)) {}

  HostP2PTransport& transport() { return *transport_; }
  const std::shared_ptr<HostP2PTransport>& sharedTransport() const { return transport_; }

  void setCallbacks(Callbacks callbacks) override;
  void start() override { transport_->start(); }
  void stop() override { transport_->stop(); }
  void send(const TavrelMessage& message, HostClientID client) override { transport_->send(message, client); }
  void drop(HostClientID client, std::optional<std::string> reason) override {
    transport_->drop(client, std::move(reason));
  }
  void stopClient(HostClientID client, std::string reason) override {
    transport_->stopClient(client, std::move(reason));
  }
  void sendBackdropStill(const msg::BackdropStill& still, HostClientID client) override {
    transport_->sendBackdropStill(still, client);
  }
  void sendDeskBackdropStill(const msg::BackdropStill& still, std::uint16_t desk, HostClientID owner) override {
    transport_->sendDeskScoped(TavrelMessage(still), desk, owner);
  }
  void sendAudioBundle(const AudioBundle& bundle, HostClientID client) override {
    transport_->sendAudioBundle(bundle, client);
  }

  std::optional<std::string> localEndpointID() override;
  std::optional<HolepunchTally> holepunchTally() override;

  // Video and the client's readiness, for the session's pipelines: any thread.
  std::shared_ptr<ClientMediaRoutePort> clientMediaRoute(HostClientID client) override;
  void sendDeskVideo(const VideoFrameData& frame, std::uint16_t desk, HostClientID pipelineID, HostClientID owner) {
    transport_->sendDeskVideo(frame, desk, pipelineID, owner);
  }
  void publishMediaRoute(HostClientID client) { transport_->publishMediaRoute(client); }
  void setAuthorized(HostClientID client) { transport_->setAuthorized(client); }
  Task<std::optional<FileSendStream>> openFileStream(HostClientID client, Uuid transferID) override {
    return transport_->openFileStream(client, transferID);
  }
  // Synchronous hop onto the transport's queue.
  std::optional<std::string> remoteEndpointID(HostClientID client);

  static RemotePathKind convert(const HostP2PTransport::RemotePathKind& kind);
  static RemoteSessionSummary convert(const HostP2PTransport::RemoteSessionSummary& summary);
  static RelayReach convert(HostP2PTransport::RelayReach reach);

 private:
  std::shared_ptr<HostP2PTransport> transport_;
};

}  // namespace tavrel
