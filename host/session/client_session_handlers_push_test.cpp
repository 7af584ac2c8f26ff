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

}  // namespace
}  // namespace tavrel::testing
