#pragma once

// A LAN client for host tests and benchmarks: a dialled control connection, a pair of LAN
// session keys (the host's half to hand to HostNetworkService, the device's half kept here),
// and the reference client's media route, recording what arrives.

#include <memory>
#include <utility>
#include <vector>

#include "base/crypto/random.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_message.h"
#include "platform/net/socket_factory.h"
#include "tools/tavrel-client/client_media_route.h"

namespace tavrel::testing {

struct LANCryptoPair {
  std::shared_ptr<LANSessionCrypto> host;
  std::shared_ptr<LANSessionCrypto> device;
  Bytes macEphPublic;

  static LANCryptoPair make() {
    const auto hostEph = *LANSessionCrypto::generateEphemeralPrivateKey();
    const auto deviceEph = *LANSessionCrypto::generateEphemeralPrivateKey();
    const auto hostPublic = LANSessionCrypto::publicKeyBytes(hostEph);
    const auto devicePublic = LANSessionCrypto::publicKeyBytes(deviceEph);
    const Bytes transcript = *crypto::randomBytes(32);
    LANCryptoPair pair;
    pair.host = *LANSessionCrypto::deriveSession(hostEph, devicePublic, transcript);
    pair.device = *LANSessionCrypto::deriveSession(deviceEph, hostPublic, transcript);
    pair.macEphPublic = Bytes(hostPublic.begin(), hostPublic.end());
    return pair;
  }
};

class LANMediaPeer {
  SocketFactory& sockets_;
  Executor& events_;

 public:
  LANMediaPeer(SocketFactory& sockets, Executor& events, const NetEndpoint& host)
      : sockets_(sockets), events_(events), control(sockets.dial(host)), keys(LANCryptoPair::make()) {
    control->setStateHandler([](TcpConnection::State, const std::optional<NetError>&) {});
    control->start(events);
    // Read and discard what the host sends on the control connection (pings, the accept).
    drainControl();
  }
  ~LANMediaPeer() {
    if (media) media->cancel();
    control->cancel();
  }

  // Sends on the control connection: plain until the host's accept, sealed after.
  void sendControl(const TavrelMessage& message) {
    const Bytes body = TavrelBinaryCodec::encode(message);
    const Bytes framed = sealed ? TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(
                                      *keys.device->sealTCPBodyClientToServer(body)))
                                : TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(body));
    control->send(ByteBuffer::copyOf(framed));
  }

  // A fresh media socket (the previous one, if any, is closed); recording starts afresh.
  void openMedia() {
    if (media) media->cancel();
    media = *ClientMediaRoute::make(sockets_, events_, keys.device, "127.0.0.1", "127.0.0.1");
    received.clear();
    datagrams.clear();
    ClientMediaRoute::Callbacks callbacks;
    callbacks.onDatagram = [this](const ByteBuffer& datagram) { datagrams.push_back(datagram); };
    callbacks.onMessage = [this](const ClientMediaRoute::Received& message) { received.push_back(message); };
    media->setCallbacks(std::move(callbacks));
    media->start();
  }

  void announceMedia() { sendControl(media->udpPortMessage()); }

  std::shared_ptr<TcpConnection> control;
  LANCryptoPair keys;
  bool sealed = false;
  std::shared_ptr<ClientMediaRoute> media;
  std::vector<ClientMediaRoute::Received> received;
  std::vector<ByteBuffer> datagrams;

 private:
  void drainControl() {
    control->receive(1, 65'536, [this, weak = std::weak_ptr<TcpConnection>(control)](
                                    ByteBuffer, bool isComplete, const std::optional<NetError>& error) {
      if (weak.expired() || isComplete || error) return;
      drainControl();
    });
  }
};

}  // namespace tavrel::testing
