#include <gtest/gtest.h>

#include <functional>

#include "host/session/client_session_handlers_fixture.h"

namespace tavrel::testing {
namespace {

using HandshakeTest = ClientSessionHandlersTest;

TEST_F(HandshakeTest, TrustedPhoneArmsWithKeysBothEndsAgreeOn) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  LogCapture log;
  const HostClientID id = helloedLANClient();
  const msg::LanHello hello = helloTo(id);
  ASSERT_EQ(hello.nonce.size(), 32u);
  EXPECT_EQ(hello.machineFingerprint, std::optional<std::string>(kMacFingerprint));
  EXPECT_TRUE(NodeKey::verify(hello.macEndpointID, LANSessionCrypto::lanHelloSignPayload(hello.nonce, hello.macEndpointID),
                              hello.macSig));

  lanMessage(id, msg::ClientCaps{phone.answer(hello)});
  EXPECT_TRUE(service().isPeerAuthorized(id));
  EXPECT_TRUE(showed("Trusted Pocket — finishing Local encryption…"));
  ASSERT_EQ(lan().accepts.size(), 1u);
  const auto& accept = lan().accepts[0];
  EXPECT_TRUE(NodeKey::verify(hello.macEndpointID,
                              LANSessionCrypto::lanAcceptSignPayload(hello.nonce, phone.id(), phone.ephemeralPublic,
                                                                     accept.message.macEphPublic),
                              accept.message.macSig));
  // The device derives its keys from what it saw; what it seals, the host's keys open.
  const Bytes transcript = LANSessionCrypto::sessionTranscript(hello.nonce, hello.macEndpointID, phone.id(),
                                                               phone.ephemeralPublic, accept.message.macEphPublic);
  auto device = LANSessionCrypto::deriveSession(*phone.ephemeral, accept.message.macEphPublic, transcript);
  ASSERT_TRUE(device);
  auto sealed = (*device)->sealTCPBody(LANSessionCrypto::Direction::tcpC2S, Bytes{1, 2, 3});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(accept.crypto->openTCPBody(LANSessionCrypto::Direction::tcpC2S, *sealed), Bytes({1, 2, 3}));

  lanMessage(id, msg::LanSessionAck{}, true);
  EXPECT_TRUE(lan().armed.contains(id));
  ASSERT_NE(service().findClientSession(id), nullptr);
  EXPECT_EQ(service().findClientSession(id)->lanHandshake(), nullptr);
  EXPECT_EQ(service().statusDetail.get(), std::optional<std::string>("Trusted Pocket — streaming (encrypted Local)"));
  EXPECT_EQ(log.count("client=" + id.shortID() + " LAN session armed after sealed ack"), 1u);
  EXPECT_TRUE(drops(id).empty());
}

// A dial costs the main actor nothing until it speaks: the greeting is signed on a queue of
// its own, and the client reaches the session with its first message. Nothing is
// prepared for it (no pipeline, so no encoder) until its session is armed and its video route
// is up; a dial that never speaks leaves nothing behind.
TEST_F(HandshakeTest, NothingIsMadeForAClientBeforeItsSessionIsArmed) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  const HostClientID silent = bench.newLANClient();
  controlReady(silent);
  EXPECT_EQ(sentOnLAN<msg::LanHello>(silent).size(), 1u) << "greeted on the greeting queue";
  EXPECT_EQ(service().findClientSession(silent), nullptr) << "the session has not heard of it";
  lanRemoved(silent);
  EXPECT_EQ(service().findClientSession(silent), nullptr);

  const HostClientID id = helloedLANClient();
  EXPECT_EQ(service().findClientSession(id), nullptr);
  lanMessage(id, msg::ClientCaps{phone.answer(helloTo(id))});
  ASSERT_NE(service().findClientSession(id), nullptr);
  EXPECT_EQ(lan().accepts.size(), 1u);
  EXPECT_FALSE(service().clients->contains(id)) << "authorised, not armed: no pipeline yet";
  lanMessage(id, msg::LanSessionAck{}, true);
  ASSERT_TRUE(service().clients->contains(id)) << "armed: its pipeline is made";
  EXPECT_EQ(bench.neighbours.journal->count("pipeline.handle " + id.shortID() + " clientCaps"), 1u)
      << "and starts from the capabilities that came before it";
}

// Every refused answer to lanHello ends the client before anything is accepted or armed.
TEST_F(HandshakeTest, RefusedProofsEndTheClientWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(ClientCapabilities&)> change;
    std::string status;
    std::string reason;
    bool sendHello = true;
  };
  auto flip = [](std::optional<Bytes>& bytes) { (*bytes)[5] ^= 0x01; };
  const Case cases[] = {
      {"caps before hello", [](ClientCapabilities&) {}, "Rejected Pocket — caps before lanHello.",
       "Caps before lanHello", false},
      {"no endpoint", [](ClientCapabilities& c) { c.p2pEndpointID.reset(); },
       "Rejected Pocket — missing p2pEndpointID (update TavreliOS on that device).", "Missing p2pEndpointID"},
      {"same machine", [](ClientCapabilities& c) { c.machineFingerprint = kMacFingerprint; },
       "Can’t connect Tavrel on this computer to itself.", "Same-machine fingerprint"},
      {"no trust proof", [](ClientCapabilities& c) { c.authSignature = Bytes{}; },
       "Rejected Pocket — missing LAN trust proof (update TavreliOS).", "Missing LAN trust proof"},
      {"bad trust proof", [&](ClientCapabilities& c) { flip(c.authSignature); },
       "Rejected Pocket — LAN trust proof failed.", "LAN trust proof failed"},
      {"31-byte ephemeral key", [](ClientCapabilities& c) { c.phoneEphPublic->pop_back(); },
       "Update TavreliOS for encrypted Local", "Missing LAN ephemeral (update TavreliOS)"},
      {"33-byte ephemeral key", [](ClientCapabilities& c) { c.phoneEphPublic->push_back(0); },
       "Update TavreliOS for encrypted Local", "Missing LAN ephemeral (update TavreliOS)"},
      {"no ephemeral proof", [](ClientCapabilities& c) { c.phoneEphSig.reset(); },
       "Update TavreliOS for encrypted Local", "Missing LAN ephemeral (update TavreliOS)"},
      {"bad ephemeral proof", [&](ClientCapabilities& c) { flip(c.phoneEphSig); },
       "Rejected Pocket — LAN ephemeral proof failed.", "LAN ephemeral proof failed"},
      {"proofs of another key", [](ClientCapabilities& c) { c.p2pEndpointID = TestPhone::make().id(); },
       "Rejected Pocket — LAN trust proof failed.", "LAN trust proof failed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestPhone phone = TestPhone::make();
    trust(phone);
    // Each case's refusal shows afresh, even where it reads as the case before.
    bench.onMain([&] { service().statusDetail.set(std::nullopt); });
    statuses.clear();
    const HostClientID id = bench.newLANClient();
    msg::LanHello hello{"mac", Bytes(32, 7), {}, {}};
    if (test.sendHello) {
      controlReady(id);
      hello = helloTo(id);
    }
    ClientCapabilities caps = phone.answer(hello);
    test.change(caps);
    lanMessage(id, msg::ClientCaps{caps});
    EXPECT_EQ(drops(id), std::vector<std::string>{test.reason});
    EXPECT_TRUE(showed(test.status));
    EXPECT_FALSE(service().isPeerAuthorized(id));
    EXPECT_TRUE(lan().accepts.empty());
  }
}

TEST_F(HandshakeTest, UntrustedPhoneOnTheLANIsDroppedWithoutAnAccept) {
  TestPhone phone = TestPhone::make();
  const HostClientID id = helloedLANClient();
  lanMessage(id, msg::ClientCaps{phone.answer(helloTo(id))});
  EXPECT_EQ(drops(id), std::vector<std::string>{"Untrusted Local — enroll via QR"});
  EXPECT_TRUE(showed("Choose Add a Device on this computer and use its pairing code to add this device."));
  EXPECT_TRUE(lan().accepts.empty());
  EXPECT_FALSE(service().isPeerAuthorized(id));
}

// A pairing window and a matching enrol secret do not enrol on the LAN either.
TEST_F(HandshakeTest, TheLANNeverEnrols) {
  TestPhone phone = TestPhone::make();
  bench.onMain([&] { ASSERT_TRUE(service().armPairingWindow()); });
  const HostClientID id = helloedLANClient();
  ClientCapabilities caps = phone.answer(helloTo(id));
  caps.enrollSecret = service().currentEnrollSecret.get();
  lanMessage(id, msg::ClientCaps{caps});
  EXPECT_EQ(drops(id), std::vector<std::string>{"Untrusted Local — enroll via QR"});
  EXPECT_FALSE(service().trustedPhones().isTrusted(phone.id()));
}

TEST_F(HandshakeTest, AcknowledgementsOutOfTurn) {
  struct Case {
    const char* name;
    bool authorize;   // authorised without a handshake (as by a bug elsewhere)
    bool answer;      // the caps answered the hello, so an accept went out
    bool sealed;
    std::vector<std::string> drops;
    bool armed;
  };
  const Case cases[] = {
      {"before Allow", false, false, true, {"lanSessionAck before Allow"}, false},
      {"authorised, no accept sent", true, false, true, {"Unexpected lanSessionAck"}, false},
      {"plain, after the accept", false, true, false, {"Unexpected lanSessionAck"}, false},
      {"sealed, after the accept", false, true, true, {}, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestPhone phone = TestPhone::make();
    trust(phone);
    const HostClientID id = helloedLANClient();
    if (test.authorize) {
      // The session hears of the client first (with a message it serves as nothing).
      lanMessage(id, msg::RequestKeyframe{});
      bench.authorize(id);
    }
    if (test.answer) lanMessage(id, msg::ClientCaps{phone.answer(helloTo(id))});
    lanMessage(id, msg::LanSessionAck{}, test.sealed);
    EXPECT_EQ(drops(id), test.drops);
    EXPECT_EQ(lan().armed.contains(id), test.armed);
  }
}

TEST_F(HandshakeTest, RepeatedAcknowledgementAfterArmingIsIgnored) {
  TestPhone phone = TestPhone::make();
  const HostClientID id = armedLANClient(phone);
  ASSERT_TRUE(lan().armed.contains(id));
  journal().clear();
  lanMessage(id, msg::LanSessionAck{}, true);
  EXPECT_TRUE(drops(id).empty());
  EXPECT_EQ(journal().count("lan.armLANSession"), 0u);
}

TEST_F(HandshakeTest, SecondCapsBeforeTheAckSendsNoSecondAccept) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  const HostClientID id = helloedLANClient();
  const ClientCapabilities caps = phone.answer(helloTo(id));
  lanMessage(id, msg::ClientCaps{caps});
  ClientCapabilities renamed = caps;
  renamed.deviceName = "Renamed";
  lanMessage(id, msg::ClientCaps{renamed});
  EXPECT_EQ(lan().accepts.size(), 1u);
  EXPECT_EQ(bench.readOnMain([&] { return service().clientDisplayName(id); }), "Renamed");
  EXPECT_TRUE(drops(id).empty());
}

// The limit restarts with each host step: a device that answers the hello late but never
// acknowledges is dropped 10 s after the accept, not after the hello.
TEST_F(HandshakeTest, TimeoutCountsFromTheLastHostStep) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  const HostClientID id = helloedLANClient();
  bench.scheduler.advance(8);
  lanMessage(id, msg::ClientCaps{phone.answer(helloTo(id))});
  ASSERT_EQ(lan().accepts.size(), 1u);
  bench.scheduler.advance(9.5);
  EXPECT_TRUE(drops(id).empty());
  bench.scheduler.advance(0.5);
  EXPECT_EQ(drops(id), std::vector<std::string>{"LAN handshake timeout"});
  EXPECT_EQ(service().statusDetail.get(), std::optional<std::string>("Local encryption handshake timed out"));

  // A hello answered with anything but capabilities: 10 s from when the session heard of the
  // client. (One that says nothing at all never reaches the session: the transport ends it.)
  const HostClientID silent = helloedLANClient();
  lanMessage(silent, msg::RequestKeyframe{});
  bench.scheduler.advance(9.9);
  EXPECT_TRUE(drops(silent).empty());
  bench.scheduler.advance(0.1);
  EXPECT_EQ(drops(silent), std::vector<std::string>{"LAN handshake timeout"});
}

TEST_F(HandshakeTest, ArmedOrRemovedClientsOutliveTheirTimer) {
  TestPhone phone = TestPhone::make();
  const HostClientID armed = armedLANClient(phone);
  const HostClientID removed = helloedLANClient();
  lanRemoved(removed);
  bench.scheduler.advance(30);
  EXPECT_TRUE(drops(armed).empty());
  EXPECT_TRUE(drops(removed).empty());
}

TEST_F(HandshakeTest, PeerToPeerClientsHaveNoLANHandshake) {
  const HostClientID id = bench.addP2PClient();
  lan().callbacks().onControlReady(id);
  run();
  p2pMessage(id, msg::LanSessionAck{});
  EXPECT_TRUE(sentKinds(id, true).empty());
  EXPECT_TRUE(sentOnLAN<msg::LanHello>(id).empty());
  EXPECT_TRUE(drops(id).empty());
}

}  // namespace
}  // namespace tavrel::testing
