#include "core/protocol/notification_seal.h"
#include "host/session/client_session_handlers_fixture.h"
#include "host/ports/testing/fake_presence_services.h"

namespace tavrel::testing {
namespace {

class PushTest : public ClientSessionHandlersTest {
 protected:
  TestPhone phoneWithToken(const std::string& name, std::optional<std::string> token, std::optional<bool> production) {
    TestPhone phone = TestPhone::make();
    trust(phone, name);
    if (token) bench.onMain([&] { service().trustedPhones().setPushToken(*token, production.value_or(false), phone.id()); });
    return phone;
  }
  std::vector<HostPushRoute> routes() {
    std::vector<HostPushRoute> out;
    bench.onMain([&] { out = sessions->pushRoutes(); });
    return out;
  }
  FakeHostNotificationPushSender& pushSender() { return *bench.neighbours.notificationPushSender; }
  LogCapture log;
};

TEST_F(PushTest, RoutesComeFromTrustedPhonesWithATokenInStoreOrder) {
  const TestPhone first = phoneWithToken("A", "tok-a", true);
  phoneWithToken("B", std::nullopt, std::nullopt);
  const TestPhone third = phoneWithToken("C", "tok-c", std::nullopt);
  EXPECT_EQ(routes(), (std::vector<HostPushRoute>{{first.id(), "tok-a", true}, {third.id(), "tok-c", false}}));
}

TEST_F(PushTest, EachPhoneGetsTheNotificationSealedWithItsOwnKeyAndCut) {
  const TestPhone phone = phoneWithToken("A", "tok-a", false);
  HostNotification note;
  note.appName = "Mail";
  note.bundleID = "com.example.mail";
  note.title = std::string(300, 't');
  note.subtitle = "\u00e9" + std::string(299, 's');
  note.body = std::string(2000, 'b');
  note.seenAt = 123.5;
  bench.onMain([&] { sessions->forwardNotification(note, sessions->pushRoutes()); });

  ASSERT_EQ(pushSender().pushes.size(), 1u);
  EXPECT_EQ(pushSender().pushes[0].token, "tok-a");
  std::optional<Bytes> keyBytes;
  bench.onMain([&] { keyBytes = service().trustedPhones().notificationKey(phone.id()); });
  ASSERT_TRUE(keyBytes);
  const auto key = NotificationSeal::key(*keyBytes);
  ASSERT_TRUE(key);
  const auto payload = NotificationSeal::unseal({pushSender().pushes[0].ciphertext, pushSender().pushes[0].nonce}, *key);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->app, "Mail");
  EXPECT_EQ(payload->title, std::string(256, 't'));
  EXPECT_EQ(payload->subtitle, "\u00e9" + std::string(255, 's'));  // characters, not bytes
  EXPECT_EQ(payload->body, std::string(1024, 'b'));
  EXPECT_EQ(payload->at, 123.5);
}

// A body of many-byte characters that passes the character cut but not the seal's size is cut
// further instead of the notification being lost.
TEST_F(PushTest, ALongBodyOfWideCharactersIsCutToFitTheSealNotDropped) {
  const TestPhone phone = phoneWithToken("A", "tok-a", false);
  HostNotification note;
  note.appName = "Mail";
  note.bundleID = "com.example.mail";
  note.title = "Title";
  std::string body;
  for (int i = 0; i < 1500; ++i) body += "\u6f22";  // three bytes each
  note.body = body;
  bench.onMain([&] { sessions->forwardNotification(note, sessions->pushRoutes()); });

  ASSERT_EQ(pushSender().pushes.size(), 1u) << log.lines().size();
  std::optional<Bytes> keyBytes;
  bench.onMain([&] { keyBytes = service().trustedPhones().notificationKey(phone.id()); });
  ASSERT_TRUE(keyBytes);
  const auto key = NotificationSeal::key(*keyBytes);
  ASSERT_TRUE(key);
  const auto payload = NotificationSeal::unseal({pushSender().pushes[0].ciphertext, pushSender().pushes[0].nonce}, *key);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->title, "Title");
  EXPECT_GT(payload->body.size(), 1500u);
  EXPECT_EQ(payload->body.size() % 3, 0u);  // whole characters only
  EXPECT_TRUE(body.starts_with(payload->body));
  EXPECT_LE(NotificationSeal::payloadJSON(*payload).size(), NotificationSeal::maxPlaintextBytes);
}

TEST_F(PushTest, APhoneNoLongerTrustedIsSkippedAndTheNextStillGetsItsPush) {
  const TestPhone gone = phoneWithToken("A", "tok-a", false);
  phoneWithToken("B", "tok-b", false);
  const auto both = routes();
  ASSERT_EQ(both.size(), 2u);
  bench.onMain([&] {
    service().removeTrustedPhone(gone.id());
    sessions->forwardNotification(HostNotification{"com.example", "Hi", "there", "App", "", 1.0}, both);
  });
  EXPECT_EQ(log.matching("TavrelMac:notifpush could not seal for a device — skipped").size(), 1u);
  ASSERT_EQ(pushSender().pushes.size(), 1u);
  EXPECT_EQ(pushSender().pushes[0].token, "tok-b");
}

// Switching forwarding tells every authorised client whether the host forwards now, and the
// activity watch and the focus park follow the switch.
TEST_F(PushTest, SwitchingForwardingAnnouncesTheFeaturesAgainAndFollowsWithTheActivityWatch) {
  TestPhone phone = TestPhone::make();
  const HostClientID id = armedLANClient(phone);
  auto& forwarder = *bench.neighbours.notificationForwarding;
  forwarder.databaseOpens = true;
  for (const bool enabled : {true, false}) {
    const std::size_t announced = sentOnLAN<msg::HostFeatures>(id).size();
    const std::size_t evaluations = journal().count("focusPark.evaluate");
    const std::size_t switchedOn = journal().count("focusPark.setEnabled 1 0");
    forwarder.enabled = enabled;
    bench.onMain([&] { sessions->forwardingEnabledChanged(); });
    const auto features = sentOnLAN<msg::HostFeatures>(id);
    ASSERT_EQ(features.size(), announced + 1) << enabled;
    EXPECT_EQ(features.back().features.contains(HostFeatures::forwardsNotifications), enabled);
    EXPECT_EQ(bench.neighbours.localActivity->hasTap(), enabled);
    EXPECT_EQ(journal().count("focusPark.evaluate"), evaluations + 1);
    // Forwarding on switches the focus park on, not as the person's choice; off leaves it be.
    EXPECT_EQ(journal().count("focusPark.setEnabled 1 0"), switchedOn + (enabled ? 1 : 0));
    EXPECT_EQ(journal().count("focusPark.setEnabled 0"), 0u);
  }
}

}  // namespace
}  // namespace tavrel::testing
