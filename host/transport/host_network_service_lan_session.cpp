// The LAN session phases of a client's control connection: plain until the host sends its
// session accept, sealed from then on, and nothing but sealed once the client has confirmed.
#include <utility>

#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "host/transport/host_network_service.h"

namespace tavrel {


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
    record->channel.beginHandshake(std::move(crypto));
    record->deviceHoldsKeys = true;
    self->armedClients_.disarm(client);
    // A re-key leaves the client unarmed again, with the same bounded time as a newcomer.
    self->keepArmingDeadline(client);
    self->clearMediaRoute(client);
    self->fileLanes_->endClient(client, "the session was re-keyed");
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
    const bool wasArmed = record->channel.phase() == LANControlChannel::Phase::armed;
    if (!record->channel.arm()) {
      TavrelLogSink::emit("TavrelMac:client=%@ armLANSession ignored — no handshaking crypto", client.shortID());
      return;
    }
    self->armedClients_.arm(client, record->control, record->channel.keys());
    record->wasArmed = true;
    record->armingDeadlineAt.reset();
    if (const auto port = std::exchange(record->announcedUdpPort, std::nullopt)) {
      self->openUDPRoute(client, *port);
    } else {
      self->publishMediaRoute(client);
    }
    if (!wasArmed) TavrelLogSink::emit("TavrelMac:client=%@ LAN session armed", client.shortID());
  });
}

void HostNetworkService::wipeLANSession(HostClientID client) {
  requireOffNetworkQueue("wipeLANSession");
  std::weak_ptr<HostNetworkService> weak = weak_from_this();
  queue_->sync([&] {
    auto self = weak.lock();
    if (!self) return;
    if (PeerSession* record = self->peer(client)) {
      record->channel.wipe();
      self->keepArmingDeadline(client);
    }
    self->armedClients_.disarm(client);
    self->clearMediaRoute(client);
    self->fileLanes_->endClient(client, "the session's keys were wiped");
  });
}

}  // namespace tavrel
