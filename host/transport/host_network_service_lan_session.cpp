// The LAN session phases of a client's control connection: plain until the host sends its
// session accept, sealed from then on, and nothing but sealed once the client has confirmed.
#include <utility>

#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "host/transport/host_network_service.h"

namespace tavrel {

void HostNetworkService::setArmed(HostClientID client, bool armed) { armedClients_.set(client, armed); }

bool HostNetworkService::isArmed(HostClientID client) const { return armedClients_.contains(client); }

std::set<HostClientID> HostNetworkService::armedClientIDs() const { return armedClients_.snapshot(); }

void HostNetworkService::sendLANSessionAccept(HostClientID client, Bytes macEphPublic, Bytes macSig,
                                              std::shared_ptr<LANSessionCrypto> crypto) {
  requireOffNetworkQueue("sendLANSessionAccept");
  std::weak_ptr<HostNetworkService> weak = weak_from_this();
  queue_->sync([&] {
    auto self = weak.lock();
    if (!self || !crypto) return;
    PeerSession* record = self->peer(client);
    if (!record) return;
    // The accept always travels plain, also on a re-key: the client cannot have the new
    // keys before it has read it.
    Bytes frame =
        TavrelBinaryCodec::encodeWithLengthPrefix(msg::LanSessionAccept{std::move(macEphPublic), std::move(macSig)});
    record->control->send(ByteBuffer(std::move(frame)), [weak, client](const std::optional<NetError>& error) {
      auto service = weak.lock();
      if (service && error) service->dropPeer(client, "Send error: " + error->description());
    });
    record->lanCrypto = LANCryptoPhase::handshaking(std::move(crypto));
    self->setArmed(client, false);
    self->clearMediaRoute(client);
    self->failFileLane(client, "the session was re-keyed");
    TavrelLogSink::emit("TavrelMac:client=%@ lanSessionAccept sent — crypto handshaking", client.shortID());
  });
}

void HostNetworkService::armLANSession(HostClientID client) {
  requireOffNetworkQueue("armLANSession");
  std::weak_ptr<HostNetworkService> weak = weak_from_this();
  queue_->sync([&] {
    auto self = weak.lock();
    if (!self) return;
    PeerSession* record = self->peer(client);
    if (!record) return;
    switch (record->lanCrypto.which) {
      case LANCryptoPhase::Case::handshaking:
        record->lanCrypto.which = LANCryptoPhase::Case::armed;
        self->setArmed(client, true);
        self->publishMediaRoute(client);
        TavrelLogSink::emit("TavrelMac:client=%@ LAN session armed", client.shortID());
        break;
      case LANCryptoPhase::Case::armed:
        self->setArmed(client, true);
        self->publishMediaRoute(client);
        break;
      case LANCryptoPhase::Case::none:
        TavrelLogSink::emit("TavrelMac:client=%@ armLANSession ignored — no handshaking crypto", client.shortID());
        break;
    }
  });
}

void HostNetworkService::wipeLANSession(HostClientID client) {
  requireOffNetworkQueue("wipeLANSession");
  std::weak_ptr<HostNetworkService> weak = weak_from_this();
  queue_->sync([&] {
    auto self = weak.lock();
    if (!self) return;
    if (PeerSession* record = self->peer(client)) record->lanCrypto = {};
    self->setArmed(client, false);
    self->clearMediaRoute(client);
    self->failFileLane(client, "the session's keys were wiped");
  });
}

std::expected<ByteBuffer, LANSessionCrypto::SessionError> HostNetworkService::openControlBody(
    const ByteBuffer& body, PeerSession& record) {
  const LANCryptoPhase& phase = record.lanCrypto;
  if (phase.which == LANCryptoPhase::Case::none) return body;
  const bool sealed = body.size() > LANSessionCrypto::sealOverhead && body[0] == LANSessionCrypto::sealedTCPMarker;
  if (!sealed) {
    if (phase.which == LANCryptoPhase::Case::armed) {
      return std::unexpected(LANSessionCrypto::SessionError::invalidSealedBlob);
    }
    return body;  // while handshaking the client's last plain messages still count
  }
  auto opened = phase.crypto->openTCPBodyClientToServer(body.view());
  if (!opened) return std::unexpected(opened.error());
  return ByteBuffer(std::move(*opened));
}

}  // namespace tavrel
