#include <gtest/gtest.h>

#include "host/session/client_session_handlers_fixture.h"

namespace tavrel::testing {
namespace {

class AdmissionTest : public ClientSessionHandlersTest {
 protected:
  // A peer-to-peer client whose connection proved `remote`.
  HostClientID p2pClient(const std::optional<std::string>& remote) {
    const HostClientID id = bench.addP2PClient();
    if (remote) p2p().remoteEndpoints[id] = *remote;
    return id;
  }
  static ClientCapabilities caps(std::string claimed, std::string name = "Pocket") {
    ClientCapabilities c;
    c.deviceName = std::move(name);
    c.p2pEndpointID = std::move(claimed);
    return c;
  }
};

TEST_F(AdmissionTest, PeerToPeerIdentityIsTheProvedRemoteEndpoint) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  LogCapture log;
  const HostClientID id = p2pClient(phone.id());
  const std::string claimed = TestPhone::make().id();
  p2pMessage(id, msg::ClientCaps{caps(claimed)});
  EXPECT_TRUE(service().isPeerAuthorized(id));
  EXPECT_EQ(bench.readOnMain([&] { return service().clientPhoneEndpointID(id); }), phone.id());
  EXPECT_EQ(log.count("caps EndpointID " + claimed.substr(0, 12) + " ≠ QUIC remote " + phone.id().substr(0, 12) +
                      " — using remote"),
            1u);
  const auto kinds = sentKinds(id, true);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "sessionTrust");
  EXPECT_EQ(journal().count("p2p.publishMediaRoute " + id.shortID()), 2u) << "at admission and in the ready step";
  EXPECT_TRUE(clientHas(service(), id, &ClientSession::isVideoRouted));
  EXPECT_EQ(service().trustedPhones().entries()->front().hasConnectedRemotely, std::optional<bool>(true));

  // A connection that proved nothing is not admitted, whatever it claims.
  const HostClientID unproved = p2pClient(std::nullopt);
  p2pMessage(unproved, msg::ClientCaps{caps(phone.id())});
  EXPECT_EQ(drops(unproved), std::vector<std::string>{"No proven identity"});
  EXPECT_FALSE(service().isPeerAuthorized(unproved));
}

TEST_F(AdmissionTest, NewestDialOfAPhoneWins) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  const HostClientID first = p2pClient(phone.id());
  p2pMessage(first, msg::ClientCaps{caps(phone.id())});
  ASSERT_TRUE(service().isPeerAuthorized(first));
  bench.onMain([&] {
    bench.neighbours.capture->onOwnDisplay[first] = std::make_shared<HostCapturePort>(HostCapturePort{
        .surface = nullptr, .fixedDisplayID = 2});
  });
  LogCapture log;
  const HostClientID second = p2pClient(phone.id());
  p2pMessage(second, msg::ClientCaps{caps(phone.id())});
  EXPECT_EQ(drops(first), std::vector<std::string>{"Replaced by newer dial from same phone"});
  EXPECT_TRUE(drops(second).empty());
  EXPECT_TRUE(service().isPeerAuthorized(second));
  EXPECT_EQ(log.count("client=" + first.shortID() + " replaced by newer p2p dial from the same phone"), 1u);
  // The old connection's display is remembered for the phone, and the new one, ready at once
  // on this transport, is put back there (display 2 is not up on this bench).
  EXPECT_EQ(log.count("client=" + second.shortID() + " not back on display 2 — it is not up any more"), 1u);
}

// The phone's only connection dials again while it fills the screen: its display waits for the
// new connection rather than ending with the old one.
TEST_F(AdmissionTest, ANewerDialOfTheOnlyDeviceKeepsItsFillTheScreenDisplay) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  const HostClientID first = p2pClient(phone.id());
  p2pMessage(first, msg::ClientCaps{caps(phone.id())});
  bench.neighbours.fitScreen->owner = first;
  const HostClientID second = p2pClient(phone.id());
  p2pMessage(second, msg::ClientCaps{caps(phone.id())});
  EXPECT_EQ(journal().count("capture.releaseFitScreenForNewerDial " + first.shortID()), 1u);

  // With a device of another phone connected the display is not handed over.
  TestPhone other = TestPhone::make();
  trust(other, "Other");
  const HostClientID otherID = p2pClient(other.id());
  p2pMessage(otherID, msg::ClientCaps{caps(other.id(), "Other")});
  bench.neighbours.fitScreen->owner = second;
  const HostClientID third = p2pClient(phone.id());
  p2pMessage(third, msg::ClientCaps{caps(phone.id())});
  EXPECT_EQ(drops(second), std::vector<std::string>{"Replaced by newer dial from same phone"});
  EXPECT_EQ(journal().count("capture.releaseFitScreenForNewerDial " + second.shortID()), 0u);
}

TEST_F(AdmissionTest, AdmissionMarksTheSessionLogAndOffersKeepActiveOnce) {
  bench.neighbours.sessionLogs->position = 4096;
  TestPhone phone = TestPhone::make();
  trust(phone);
  const HostClientID first = p2pClient(phone.id());
  p2pMessage(first, msg::ClientCaps{caps(phone.id())});
  EXPECT_EQ(bench.readOnMain([&] { return service().clientSession(first).logMark(); }), 4096u);
  EXPECT_EQ(journal().count("windows.openSettings"), 1u);
  EXPECT_TRUE(service().keepActiveOfferVisible.get());
  p2p().callbacks().onClientRemoved(first);
  run();
  EXPECT_EQ(bench.readOnMain([&] { return service().findClientSession(first); }), nullptr);
  const HostClientID again = p2pClient(phone.id());
  p2pMessage(again, msg::ClientCaps{caps(phone.id())});
  EXPECT_EQ(journal().count("windows.openSettings"), 1u) << "the offer is made once";
}

TEST_F(AdmissionTest, DenyCooldownRefusesTrustedPhonesToo) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  bench.onMain([&] {
    service().trustedPhones().denyUntilTime(phone.id(), bench.scheduler.clock().wallNow() + 60);
  });
  const HostClientID id = p2pClient(phone.id());
  p2pMessage(id, msg::ClientCaps{caps(phone.id())});
  EXPECT_EQ(drops(id), std::vector<std::string>{"Deny cooldown"});
  EXPECT_FALSE(service().isPeerAuthorized(id));
}

TEST_F(AdmissionTest, SecondCapsOfAnAuthorisedClientOnlyRenamesIt) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  const HostClientID id = p2pClient(phone.id());
  p2pMessage(id, msg::ClientCaps{caps(phone.id())});
  journal().clear();
  ClientCapabilities again = caps("", "Renamed");
  again.machineFingerprint = kMacFingerprint;  // would be refused at a first admission
  p2pMessage(id, msg::ClientCaps{again});
  EXPECT_TRUE(drops(id).empty());
  EXPECT_EQ(bench.readOnMain([&] { return service().clientDisplayName(id); }), "Renamed");
  EXPECT_EQ(bench.readOnMain([&] { return service().clientPhoneEndpointID(id); }), phone.id());
  EXPECT_EQ(journal().count("p2p.publishMediaRoute"), 0u);
}

TEST_F(AdmissionTest, EnrolmentByTheSecretOfAnOpenWindowOnly) {
  TestPhone phone = TestPhone::make();
  bench.onMain([&] { ASSERT_TRUE(service().armPairingWindow()); });
  const std::string secret = *service().currentEnrollSecret.get();
  const HostClientID id = p2pClient(phone.id());
  ClientCapabilities c = caps(phone.id());
  c.enrollSecret = secret;
  p2pMessage(id, msg::ClientCaps{c});
  EXPECT_TRUE(service().isPeerAuthorized(id));
  EXPECT_TRUE(service().trustedPhones().isTrusted(phone.id()));
  EXPECT_EQ(service().lastEnrolledPhoneName.get(), std::optional<std::string>("Pocket"));
  EXPECT_FALSE(service().pairingEnrollmentActive.get()) << "the secret is single use";
  ASSERT_FALSE(p2p().sent.empty());
  EXPECT_EQ(p2p().sent.front().message, TavrelMessage(msg::SessionTrust{true}));
  EXPECT_TRUE(showed("Paired Pocket — streaming"));

  // The same secret after the window closed.
  TestPhone late = TestPhone::make();
  const HostClientID lateID = p2pClient(late.id());
  ClientCapabilities lateCaps = caps(late.id());
  lateCaps.enrollSecret = secret;
  p2pMessage(lateID, msg::ClientCaps{lateCaps});
  EXPECT_EQ(drops(lateID), std::vector<std::string>{"Enroll secret missing or mismatched"});
  EXPECT_FALSE(service().trustedPhones().isTrusted(late.id()));
}

// Wrong secrets close the window after a few tries, so the right one cannot be guessed.
TEST_F(AdmissionTest, WrongEnrolSecretsCloseTheWindow) {
  bench.onMain([&] { ASSERT_TRUE(service().armPairingWindow()); });
  const std::string secret = *service().currentEnrollSecret.get();
  for (int attempt = 1; attempt <= ClientSessionHandlers::kMaxFailedEnrollAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_TRUE(service().pairingEnrollmentActive.get());
    TestPhone guesser = TestPhone::make();
    const HostClientID id = p2pClient(guesser.id());
    ClientCapabilities c = caps(guesser.id());
    c.enrollSecret = secret.substr(0, secret.size() - 1) + (secret.back() == 'A' ? "B" : "A");
    p2pMessage(id, msg::ClientCaps{c});
    EXPECT_EQ(drops(id), std::vector<std::string>{"Enroll secret missing or mismatched"});
  }
  EXPECT_FALSE(service().pairingEnrollmentActive.get());
  TestPhone phone = TestPhone::make();
  const HostClientID id = p2pClient(phone.id());
  ClientCapabilities c = caps(phone.id());
  c.enrollSecret = secret;
  p2pMessage(id, msg::ClientCaps{c});
  EXPECT_EQ(drops(id), std::vector<std::string>{"Enroll secret missing or mismatched"});

  // A new window starts a new count.
  bench.onMain([&] { ASSERT_TRUE(service().armPairingWindow()); });
  EXPECT_EQ(sessions->failedEnrollAttempts(), ClientSessionHandlers::kMaxFailedEnrollAttempts);
  const HostClientID fresh = p2pClient(TestPhone::make().id());
  ClientCapabilities wrong = caps(TestPhone::make().id());
  wrong.enrollSecret = "nope";
  p2pMessage(fresh, msg::ClientCaps{wrong});
  EXPECT_EQ(sessions->failedEnrollAttempts(), 1);
  EXPECT_TRUE(service().pairingEnrollmentActive.get());
}

TEST_F(AdmissionTest, UnauthorisedPeerToPeerClientIsDroppedThirtySecondsAfterItCame) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  LogCapture log;
  const HostClientID idle = p2pClient(phone.id());
  bench.scheduler.advance(29);
  const HostClientID late = p2pClient(phone.id());
  p2pMessage(late, msg::ClientCaps{caps(phone.id())});
  const HostClientID gone = p2pClient(std::nullopt);
  p2p().callbacks().onClientRemoved(gone);
  run();
  bench.scheduler.advance(0.99);
  EXPECT_TRUE(drops(idle).empty());
  bench.scheduler.advance(0.01);
  EXPECT_EQ(drops(idle), std::vector<std::string>{"Not authorized within 30s"});
  EXPECT_EQ(log.count("client=" + idle.shortID() + " not authorized 30s after accept — dropped"), 1u);
  bench.scheduler.advance(60);
  EXPECT_TRUE(drops(late).empty()) << "admitted in time";
  EXPECT_TRUE(drops(gone).empty()) << "left before its deadline";
}

}  // namespace
}  // namespace tavrel::testing
