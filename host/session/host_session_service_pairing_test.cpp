#include <gtest/gtest.h>

#include "base/crypto/x25519.h"
#include "core/models/tavrel_pairing_payload.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/node_key.h"
#include "core/protocol/p2p_secret_key_store.h"
#include "core/protocol/pairing_sas.h"
#include "host/session/host_endpoint_identity.h"
#include "host/session/trusted_phone_store.h"
#include "host/session/testing/session_bench.h"

namespace tavrel {
namespace {

using testing::SessionBench;

// A phone on the LAN that says hello with a fresh ephemeral key.
struct Phone {
  std::string endpointID = std::string(64, 'a');
  std::string name = "Ada's phone";
  crypto::X25519PrivateKey key = *crypto::X25519PrivateKey::generate();
  msg::PairingHello hello() const {
    auto pub = LANSessionCrypto::publicKeyBytes(key);
    return {endpointID, Bytes(pub.begin(), pub.end()), name, std::nullopt};
  }
};

class PairingTest : public ::testing::Test {
 public:
  PairingTest() : service(bench.make()) {}

  std::size_t journalCount(const std::string& prefix) { return bench.neighbours.journal->count(prefix); }
  std::string rejectEntry(HostClientID client, const std::string& closing) {
    return "lan.sendThenDrop " + client.shortID() + " pairingReject " + closing;
  }
  void arm() {
    bench.onMain([&] { ASSERT_TRUE(service.armPairingWindow()); });
  }
  void hello(const Phone& phone, HostClientID from) {
    bench.onMain([&] { service.handlePairingHello(phone.hello(), from); });
  }

  SessionBench bench;
  HostSessionService& service;
};

TEST_F(PairingTest, WindowSecretCodeAndReArmAt100Seconds) {
  arm();
  const auto first = service.currentEnrollSecret.get();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 22u);
  EXPECT_EQ(first->find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(bench.neighbours.lan->bonjourPairingArmed);
  EXPECT_EQ(service.pairingPayloadString.get(), std::nullopt);  // no ticket yet

  bench.onMain([&] {
    service.p2pTicket.set(std::string("ticket-1"));
    service.refreshPairingPayload();
  });
  auto payload = TavrelPairingPayload::parse(*service.pairingPayloadString.get());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, (TavrelPairingPayload{1, "ticket-1", *first, "Studio PC"}));

  bench.scheduler.advance(100);
  arm();
  EXPECT_NE(service.currentEnrollSecret.get(), first);
  bench.scheduler.advance(179);
  EXPECT_TRUE(service.pairingEnrollmentActive.get());  // the first countdown was replaced
  bench.scheduler.advance(1);
  EXPECT_FALSE(service.pairingEnrollmentActive.get());
  EXPECT_EQ(service.currentEnrollSecret.get(), std::nullopt);
  EXPECT_EQ(service.pairingPayloadString.get(), std::nullopt);
  EXPECT_FALSE(bench.neighbours.lan->bonjourPairingArmed);
}

TEST_F(PairingTest, CopyPutsTheCodeElseTheTicketOnTheClipboardAsTheHostsOwn) {
  bench.onMain([&] { service.copyPairingCode(); });
  EXPECT_EQ(journalCount("pasteboard.writeLocally"), 0u);  // neither code nor ticket yet

  bench.onMain([&] { service.p2pTicket.set(std::string("ticket-1")); });
  bench.onMain([&] { service.copyPairingCode(); });
  EXPECT_EQ(bench.neighbours.journal->matching("pasteboard.writeLocally").back(), "pasteboard.writeLocally 8");

  arm();
  bench.onMain([&] { service.refreshPairingPayload(); });
  const auto code = service.pairingPayloadString.get();
  ASSERT_TRUE(code);
  bench.onMain([&] { service.copyPairingCode(); });
  EXPECT_EQ(bench.neighbours.journal->matching("pasteboard.writeLocally").back(),
            "pasteboard.writeLocally " + std::to_string(code->size()));
}

TEST_F(PairingTest, AcceptThenConfirmAt80SecondsTrustsThePhone) {
  arm();
  const auto client = bench.addLANClient();
  Phone phone;
  hello(phone, client);
  const auto prompt = service.pendingNearbyPairing.get();
  ASSERT_TRUE(prompt.has_value());

  // The phone derives the same code from the challenge, and the signature is the host's.
  ASSERT_FALSE(bench.neighbours.lan->sent.empty());
  const auto* sent = bench.neighbours.lan->sent.back().message.getIf<msg::PairingChallenge>();
  ASSERT_NE(sent, nullptr);
  const auto& challenge = *sent;
  const auto macID = service.endpointIdentity().endpointID();
  EXPECT_EQ(challenge.macEndpointID, macID);
  EXPECT_TRUE(NodeKey::verify(*macID,
                              PairingSAS::pairingSignPayload(challenge.nonce, *macID, challenge.macEphPublic),
                              challenge.macSig)
                  .has_value());
  const auto transcript = PairingSAS::pairingTranscript(challenge.nonce, *macID, phone.endpointID,
                                                        phone.hello().phoneEphPublic, challenge.macEphPublic);
  EXPECT_EQ(PairingSAS::derive(phone.key, challenge.macEphPublic, transcript), prompt->code);
  EXPECT_EQ(service.statusDetail.get(), phone.name + " wants to pair — confirm " + prompt->code);

  bench.onMain([&] { service.acceptNearbyPairing(); });
  bench.scheduler.advance(80);
  bench.onMain([&] { service.handlePairingConfirm(client); });

  EXPECT_TRUE(service.trustedPhones().isTrusted(phone.endpointID));
  EXPECT_EQ(service.trustedPhones().entries()->at(0).displayName, phone.name);
  EXPECT_EQ(service.lastEnrolledPhoneName.get(), phone.name);
  EXPECT_FALSE(service.pairingEnrollmentActive.get());
  EXPECT_EQ(service.pendingNearbyPairing.get(), std::nullopt);
  EXPECT_EQ(service.statusDetail.get(), "Paired " + phone.name);
  EXPECT_EQ(journalCount("lan.sendThenDrop " + client.shortID() + " pairingComplete Nearby pairing complete"), 1u);
  bench.scheduler.advance(60);  // the cancelled timeout never fires
  EXPECT_EQ(journalCount("lan.sendThenDrop " + client.shortID() + " pairingReject"), 0u);
}

TEST_F(PairingTest, HelloRefusals) {
  struct Case {
    const char* name;
    std::function<void(PairingTest&, Phone&)> setUp;
    std::string closing;
  };
  const Case cases[] = {
      {"window closed", [](PairingTest&, Phone&) {}, "pairingHello while not armed"},
      {"deny cooldown",
       [](PairingTest& t, Phone& p) {
         t.arm();
         p.endpointID = std::string(64, '9');
         t.bench.onMain([&] {
           t.service.trustedPhones().denyUntilTime(p.endpointID, t.bench.scheduler.wallNow() + 30);
         });
       },
       "pairingHello deny cooldown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    c.setUp(*this, phone);
    const auto client = bench.addLANClient();
    hello(phone, client);
    EXPECT_EQ(journalCount(rejectEntry(client, c.closing)), 1u);
    EXPECT_EQ(service.pendingNearbyPairing.get(), std::nullopt);
  }

  for (std::size_t size : {31u, 33u}) {
    Phone phone;
    auto bad = phone.hello();
    bad.phoneEphPublic.resize(size, 1);
    const auto client = bench.addLANClient();
    bench.onMain([&] { service.handlePairingHello(bad, client); });
    EXPECT_EQ(journalCount(rejectEntry(client, "Bad phoneEphPublic (nearby pairing)")), 1u);
  }

  // A second phone while the first waits is refused; the first goes on.
  const auto first = bench.addLANClient();
  const auto second = bench.addLANClient();
  hello(Phone{}, first);
  ASSERT_TRUE(service.pendingNearbyPairing.get().has_value());
  hello(Phone{.endpointID = std::string(64, 'b')}, second);
  EXPECT_EQ(journalCount(rejectEntry(second, "pairingHello while another attempt pending")), 1u);
  // A confirm from another client is refused too.
  bench.onMain([&] { service.handlePairingConfirm(second); });
  EXPECT_EQ(journalCount(rejectEntry(second, "pairingConfirm with no matching pending pairing")), 1u);
  EXPECT_EQ(service.pendingNearbyPairing.get()->id, first);
}

TEST_F(PairingTest, UnconfirmedPairingTimesOutAfter90Seconds) {
  arm();
  const auto client = bench.addLANClient();
  hello(Phone{}, client);
  bench.onMain([&] { service.acceptNearbyPairing(); });
  bench.scheduler.advance(89);
  EXPECT_TRUE(service.pendingNearbyPairing.get().has_value());
  bench.scheduler.advance(1);
  EXPECT_EQ(service.pendingNearbyPairing.get(), std::nullopt);
  EXPECT_EQ(journalCount(rejectEntry(client, "Nearby pairing cancelled: Timed out")), 1u);
  EXPECT_EQ(service.statusDetail.get(), std::nullopt);
  EXPECT_TRUE(service.pairingEnrollmentActive.get());  // 90 s < 180 s
}

TEST_F(PairingTest, ClientRemovedAfterWindowRanOutClosesWindowLate) {
  arm();
  bench.scheduler.advance(170);
  const auto client = bench.addLANClient();
  hello(Phone{}, client);
  bench.scheduler.advance(30);  // past 180 s: held open by the pending pairing
  EXPECT_TRUE(service.pairingEnrollmentActive.get());
  bench.onMain([&] { service.removeClient(client); });
  EXPECT_EQ(service.pendingNearbyPairing.get(), std::nullopt);
  EXPECT_FALSE(service.pairingEnrollmentActive.get());
  EXPECT_EQ(journalCount("lan.sendThenDrop " + client.shortID()), 0u);  // nothing sent
}

TEST_F(PairingTest, CompletionRefusesWhenTheClientNowNamesAnotherPhone) {
  arm();
  const auto client = bench.addLANClient();
  Phone phone;
  hello(phone, client);
  bench.onMain([&] {
    service.clientSession(client).setPhoneEndpointID(std::string(64, 'c'));
    service.acceptNearbyPairing();
    service.handlePairingConfirm(client);
  });
  EXPECT_EQ(journalCount(rejectEntry(client, "Nearby pairing cancelled: Missing phone identity")), 1u);
  EXPECT_TRUE(service.trustedPhones().entries()->empty());
  EXPECT_TRUE(service.pairingEnrollmentActive.get());
}

TEST_F(PairingTest, RemovingATrustedPhoneDropsEveryConnectionOfIt) {
  const auto lan = bench.addLANClient();
  const auto p2p = bench.addP2PClient();
  const auto other = bench.addLANClient();
  const std::string phone(64, 'd');
  bench.onMain([&] {
    service.trustedPhones().allow(phone, "P", std::nullopt);
    service.clientSession(lan).setPhoneEndpointID(phone);
    service.clientSession(p2p).setPhoneEndpointID(phone);
    service.clientSession(other).setPhoneEndpointID(std::string(64, 'e'));
    service.removeTrustedPhone(phone);
  });
  EXPECT_FALSE(service.trustedPhones().isTrusted(phone));
  EXPECT_EQ(journalCount("lan.drop " + lan.shortID() + " Trust revoked"), 1u);
  EXPECT_EQ(journalCount("p2p.drop " + p2p.shortID()), 1u);
  EXPECT_EQ(journalCount("lan.drop " + other.shortID()), 0u);
}

TEST_F(PairingTest, RegenerationReplacesIdentityOrTouchesNothing) {
  const auto client = bench.addLANClient();
  const auto oldID = service.endpointIdentity().endpointID();
  bench.onMain([&] { service.trustedPhones().allow(std::string(64, 'f'), "P", std::nullopt); });

  auto& store = service.endpointIdentity().keyStore().secretStoreForTesting();
  store.setBeforeCommitForTesting([] { return false; });
  bench.onMain([&] { service.regenerateIdentity(); });
  EXPECT_TRUE(service.statusDetail.get()->starts_with("Identity regenerate failed: "));
  EXPECT_EQ(service.endpointIdentity().endpointID(), oldID);
  EXPECT_EQ(service.trustedPhones().entries()->size(), 1u);
  EXPECT_EQ(journalCount("lan.drop"), 0u);
  EXPECT_EQ(journalCount("p2p.stop"), 0u);

  store.setBeforeCommitForTesting(nullptr);
  bench.onMain([&] { service.regenerateIdentity(); });
  const auto newID = service.endpointIdentity().endpointID();
  EXPECT_NE(newID, oldID);
  EXPECT_EQ(bench.neighbours.lan->bonjourEndpointID, newID);
  EXPECT_TRUE(service.trustedPhones().entries()->empty());
  EXPECT_EQ(journalCount("lan.drop " + client.shortID() + " Identity reset"), 1u);
  EXPECT_EQ(journalCount("p2p.stop"), 1u);
  EXPECT_EQ(service.statusDetail.get(), "This computer's remote identity regenerated — phones must re-scan QR.");
}

}  // namespace
}  // namespace tavrel
