#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/ports/session_lan_transport.h"
#include "host/transport/host_network_service.h"

namespace tavrel {

// The LAN transport behind the session's seam: passes each operation and callback through,
// and keeps the host name the advertisement reads.
class LANTransportAdapter final : public SessionLANTransport {
 public:
  // Makes the LAN transport with `environment`, its host name read from this adapter.
  static std::shared_ptr<LANTransportAdapter> make(HostNetworkService::Environment environment);

  HostNetworkService& service() { return *service_; }

  void setCallbacks(Callbacks callbacks) override;
  void start() override { service_->start(); }
  void stop() override { service_->stop(); }
  void refreshAdvertisement() override { service_->refreshAdvertisement(); }
  void setBonjourEndpointID(std::optional<std::string> endpointID) override {
    service_->setBonjourEndpointID(std::move(endpointID));
  }
  void setBonjourPairingArmed(bool armed) override { service_->setBonjourPairingArmed(armed); }
  void setAdvertisedName(std::string name) override;
  std::string localMacName() const override { return localMacName_(); }
  void send(const TavrelMessage& message, HostClientID client) override { service_->send(message, client); }
  void sendThenDrop(const TavrelMessage& message, HostClientID client, std::string reason) override {
    service_->sendAndDrop(message, client, std::move(reason));
  }
  void drop(HostClientID client, std::string reason) override { service_->drop(client, std::move(reason)); }
  void stopClient(HostClientID client, std::string reason) override { service_->stopClient(client, std::move(reason)); }
  void sendBackdropStill(const msg::BackdropStill& still, HostClientID client) override {
    service_->sendBackdropStill(still, client);
  }
  void sendDeskBackdropStill(const msg::BackdropStill& still, std::uint16_t desk, HostClientID owner) override {
    service_->sendDeskScoped(still, desk, owner);
  }
  FirstAnswer<std::optional<FileLaneTicket>> grantFileLane(HostClientID client) override;
  void sendAudioBundle(const AudioBundle& bundle, HostClientID client) override {
    service_->sendAudioBundle(bundle, client);
  }
  std::shared_ptr<ClientMediaRoutePort> clientMediaRoute(HostClientID client) override;
  bool isArmed(HostClientID client) const override { return service_->isArmed(client); }
  void sendLANSessionAccept(HostClientID client, Bytes macEphPublic, Bytes macSig,
                            std::shared_ptr<LANSessionCrypto> crypto) override {
    service_->sendLANSessionAccept(client, std::move(macEphPublic), std::move(macSig), std::move(crypto));
  }
  void armLANSession(HostClientID client) override { service_->armLANSession(client); }
  void wipeLANSession(HostClientID client) override { service_->wipeLANSession(client); }
  bool hasOpenFileLane(HostClientID client) const override { return service_->fileLane(client) != nullptr; }
  Task<bool> sendFileLaneMessage(HostClientID client, TavrelMessage message) override {
    return service_->sendFileLaneMessage(client, std::move(message));
  }
  Task<bool> sendFileLaneChunk(HostClientID client, Uuid transferID, std::uint64_t offset, ByteBuffer bytes) override {
    return service_->sendFileLaneChunk(client, transferID, offset, std::move(bytes));
  }
  Task<bool> sendFileChunk(HostClientID client, TavrelMessage message, bool paced) override {
    return service_->sendFileChunk(client, std::move(message), paced);
  }

 private:
  LANTransportAdapter() = default;
  std::optional<std::string> advertisedName() const;

  std::shared_ptr<HostNetworkService> service_;
  std::function<std::string()> localMacName_;
  mutable std::mutex nameLock_;
  std::optional<std::string> advertisedName_;
};

}  // namespace tavrel
