#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/node_key.h"
#include "core/protocol/tavrel_constants.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_endpoint_identity.h"
#include "host/session/testing/session_bench.h"
#include "host/session/trusted_phone_store.h"
#include "tests/support/log_capture.h"

namespace tavrel::testing {

// A phone as the host meets it: its node key and, during a LAN handshake, its ephemeral key.
struct TestPhone {
  NodeKey key;
  std::optional<crypto::X25519PrivateKey> ephemeral;
  Bytes ephemeralPublic;

  static TestPhone make() {
    auto secret = crypto::randomSecret(32);
    auto key = NodeKey::fromSecret(*secret);
    return TestPhone{*key, std::nullopt, {}};
  }
  const std::string& id() const { return key.endpointID(); }

  // The answer to `hello`, with both proofs.
  ClientCapabilities answer(const msg::LanHello& hello, std::string name = "Pocket") {
    ephemeral = *LANSessionCrypto::generateEphemeralPrivateKey();
    const auto pub = LANSessionCrypto::publicKeyBytes(*ephemeral);
    ephemeralPublic.assign(pub.begin(), pub.end());
    ClientCapabilities caps;
    caps.deviceName = std::move(name);
    caps.p2pEndpointID = id();
    const auto trust = *key.sign(TavrelConstants::lanTrustMessage(hello.nonce));
    const auto eph = *key.sign(LANSessionCrypto::lanEphSignPayload(hello.nonce, hello.macEndpointID, ephemeralPublic));
    caps.authSignature = Bytes(trust.begin(), trust.end());
    caps.phoneEphPublic = ephemeralPublic;
    caps.phoneEphSig = Bytes(eph.begin(), eph.end());
    return caps;
  }
};

// A session service with the real client session layer and every other neighbour faked.
class ClientSessionHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions = ClientSessionHandlers::make();
    bench.neighbours.realHandlers = sessions;
    bench.make();
    service().hostingHooks.machineFingerprint = [] { return std::optional<std::string>(kMacFingerprint); };
    statusWatch = service().statusDetail.observe([this] { statuses.push_back(service().statusDetail.get()); });
  }

  // Whether the status line showed `text` since the last clear (the central handler puts the
  // device count back right after a client's capabilities).
  bool showed(const std::string& text) const {
    return std::find(statuses.begin(), statuses.end(), std::optional<std::string>(text)) != statuses.end();
  }

  static constexpr const char* kMacFingerprint = "00ff00ff";

  HostSessionService& service() { return *bench.service; }
  FakeSessionLANTransport& lan() { return *bench.neighbours.lan; }
  FakeSessionP2PTransport& p2p() { return *bench.neighbours.p2p; }
  NeighbourJournal& journal() { return *bench.neighbours.journal; }
  void run() { bench.scheduler.runUntilIdle(); }

  void trust(const TestPhone& phone, std::string name = "Pocket") {
    bench.onMain([&] { service().trustedPhones().allow(phone.id(), name, std::nullopt); });
  }

  // The transport's reports, on its thread.
  void lanMessage(HostClientID id, const TavrelMessage& message, bool sealed = false) {
    lan().callbacks().onMessage(id, message, sealed);
    run();
  }
  void p2pMessage(HostClientID id, const TavrelMessage& message) {
    p2p().callbacks().onMessage(id, message);
    run();
  }
  void controlReady(HostClientID id) {
    lan().callbacks().onControlReady(id);
    run();
  }
  void udpReady(HostClientID id) {
    lan().callbacks().onUDPVideoRouteReady(id);
    run();
  }
  void lanRemoved(HostClientID id) {
    lan().callbacks().onClientRemoved(id);
    run();
  }

  // Messages of type M the LAN transport was asked to send to the client.
  template <class M>
  std::vector<M> sentOnLAN(HostClientID id) const {
    std::vector<M> out;
    for (const auto& sent : bench.neighbours.lan->sent) {
      if (sent.client != id) continue;
      if (const auto* message = sent.message.getIf<M>()) out.push_back(*message);
    }
    return out;
  }
  std::vector<std::string> sentKinds(HostClientID id, bool p2pTransport = false) const {
    std::vector<std::string> out;
    if (p2pTransport) {
      for (const auto& sent : bench.neighbours.p2p->sent)
        if (sent.client == id) out.emplace_back(sent.message.typeName());
    } else {
      for (const auto& sent : bench.neighbours.lan->sent)
        if (sent.client == id) out.emplace_back(sent.message.typeName());
    }
    return out;
  }
  std::vector<std::string> drops(HostClientID id) const {
    std::vector<std::string> out;
    for (const auto& entry : bench.neighbours.journal->matching("lan.drop " + id.shortID() + " "))
      out.push_back(entry.substr(std::string("lan.drop ").size() + id.shortID().size() + 1));
    for (const auto& entry : bench.neighbours.journal->matching("p2p.drop " + id.shortID() + " "))
      out.push_back(entry.substr(std::string("p2p.drop ").size() + id.shortID().size() + 1));
    return out;
  }

  // A LAN client that got its lanHello; answers it with `caps` when given.
  HostClientID helloedLANClient() {
    const HostClientID id = bench.newLANClient();
    controlReady(id);
    return id;
  }
  msg::LanHello helloTo(HostClientID id) const {
    auto hellos = sentOnLAN<msg::LanHello>(id);
    EXPECT_FALSE(hellos.empty());
    return hellos.empty() ? msg::LanHello{} : hellos.back();
  }

  // Runs a trusted phone through the whole LAN handshake; answers the client, armed.
  HostClientID armedLANClient(TestPhone& phone, std::string name = "Pocket") {
    trust(phone, name);
    const HostClientID id = helloedLANClient();
    lanMessage(id, msg::ClientCaps{phone.answer(helloTo(id), name)});
    lanMessage(id, msg::LanSessionAck{}, true);
    return id;
  }

  SessionBench bench;
  std::shared_ptr<ClientSessionHandlers> sessions;
  std::vector<std::optional<std::string>> statuses;
  TrackedObservation statusWatch;
};

}  // namespace tavrel::testing
