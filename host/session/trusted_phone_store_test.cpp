#include "host/session/trusted_phone_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/manual_scheduler.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

class TrustedPhoneStoreTest : public ::testing::Test {
 protected:
  void storeRaw(std::string_view json) { ASSERT_TRUE(defaults.setData(TrustedPhoneStore::defaultsKey, asBytes(json))); }
  nlohmann::json stored() const {
    auto data = defaults.dataValue(TrustedPhoneStore::defaultsKey);
    EXPECT_TRUE(data.has_value());
    return nlohmann::json::parse(std::string(data->begin(), data->end()));
  }

  testing::ScopedTavrelHome home;
  ManualScheduler clock;
  UserDefaults defaults;
};

TEST_F(TrustedPhoneStoreTest, LenientLoadSkipsBadElementsAndKeepsTheStoredBytes) {
  const std::string raw =
      R"([{"phoneEndpointID":"a","displayName":"Old","allowedAt":10,"deviceKind":9,"extra":true},)"
      R"({"phoneEndpointID":"b","displayName":"No date"},)"
      R"({"phoneEndpointID":"c","displayName":"New","allowedAt":20,"deviceKind":2,"notificationKey":"AAECAw==",)"
      R"("lastConnectedAt":30.5,"hasConnectedRemotely":true}])";
  storeRaw(raw);
  TrustedPhoneStore store(defaults, clock);

  ASSERT_EQ(store.entries()->size(), 2u);
  EXPECT_EQ(store.entries()->at(0).phoneEndpointID, "c");  // newest first
  EXPECT_EQ(store.entries()->at(0).deviceKind, ClientDeviceKind::iPad);
  EXPECT_EQ(store.entries()->at(0).notificationKey, (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(store.entries()->at(0).lastConnectedAt, 30.5);
  EXPECT_EQ(store.entries()->at(1).deviceKind, std::nullopt);  // 9 names no kind
  EXPECT_TRUE(store.hasRemoteDevice().get());
  // Loading writes nothing back, and the unreadable list is set aside unchanged.
  auto kept = defaults.dataValue(TrustedPhoneStore::defaultsKey);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), raw);
  auto aside = defaults.dataValue(std::string(TrustedPhoneStore::defaultsKey) + ".unreadable");
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(std::string(aside->begin(), aside->end()), raw);
}

TEST_F(TrustedPhoneStoreTest, UnreadableOrMissingValuesStartEmpty) {
  for (std::string_view raw : {"", "[]", "not json", R"({"a":1})"}) {
    SCOPED_TRACE(raw);
    if (raw.empty()) {
      ASSERT_TRUE(defaults.remove(TrustedPhoneStore::defaultsKey));
    } else {
      storeRaw(raw);
    }
    TrustedPhoneStore store(defaults, clock);
    EXPECT_TRUE(store.entries()->empty());
  }
}

TEST_F(TrustedPhoneStoreTest, AllowKeepsFirstDateAndKindAndWritesTheStoredFormat) {
  TrustedPhoneStore store(defaults, clock);
  store.allow("p1", "Phone", ClientDeviceKind::iPhone);
  const double first = clock.wallNow();
  clock.advance(100);
  store.denyUntilTime("p1", clock.wallNow() + 50);
  store.allow("p1", "Renamed", std::nullopt);
  store.allow("p2", "Second", std::nullopt);

  ASSERT_EQ(store.entries()->size(), 2u);
  EXPECT_EQ(store.entries()->at(0).phoneEndpointID, "p2");
  const auto& p1 = store.entries()->at(1);
  EXPECT_EQ(p1.displayName, "Renamed");
  EXPECT_EQ(p1.allowedAt, first);
  EXPECT_EQ(p1.deviceKind, ClientDeviceKind::iPhone);
  EXPECT_FALSE(store.isInDenyCooldown("p1"));

  const auto json = stored();
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1], (nlohmann::json{{"phoneEndpointID", "p1"}, {"displayName", "Renamed"}, {"allowedAt", first},
                                     {"deviceKind", 1}}));
  // A fresh store reads back exactly what was written.
  TrustedPhoneStore reread(defaults, clock);
  EXPECT_EQ(reread.entries().get(), store.entries().get());
}

TEST_F(TrustedPhoneStoreTest, ConnectionStampAtMostOncePerMinute) {
  struct Step {
    double at;
    bool remotely;
    double expectedLast;
    bool expectedRemote;
  };
  const Step steps[] = {
      {1000, false, 1000, false},  // first stamp
      {1059, false, 1000, false},  // 59 s later: nothing
      {1030, true, 1030, true},    // first remote connection stamps even within the minute
      {1050, true, 1030, true},    // already remote: within the minute nothing
      {1020, false, 1030, true},   // earlier than the last stamp: nothing
      {1090, false, 1090, true},   // 60 s later: stamps, remote stays set
  };
  TrustedPhoneStore store(defaults, clock);
  store.allow("p", "Phone", std::nullopt);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    store.noteConnected("p", step.remotely, step.at);
    EXPECT_EQ(store.entries()->at(0).lastConnectedAt, step.expectedLast);
    EXPECT_EQ(store.entries()->at(0).hasConnectedRemotely.value_or(false), step.expectedRemote);
    EXPECT_EQ(stored()[0]["lastConnectedAt"], step.expectedLast);
  }
  store.noteConnected("unknown", true, 5000);
  EXPECT_EQ(store.entries()->size(), 1u);
}

TEST_F(TrustedPhoneStoreTest, PushTokenNormalisesEmptyToAbsent) {
  TrustedPhoneStore store(defaults, clock);
  store.allow("p", "Phone", std::nullopt);
  EXPECT_EQ(store.pushTarget("p"), std::nullopt);
  store.setPushToken("tok", true, "p");
  EXPECT_EQ(store.pushTarget("p"), (TrustedPhoneStore::PushTarget{"tok", true}));
  EXPECT_EQ(stored()[0]["pushToken"], "tok");

  store.setPushToken("", true, "p");
  EXPECT_EQ(store.pushTarget("p"), std::nullopt);
  EXPECT_EQ(store.entries()->at(0).pushTokenIsProduction, std::nullopt);
  EXPECT_FALSE(stored()[0].contains("pushToken"));
  EXPECT_FALSE(stored()[0].contains("pushTokenIsProduction"));
}

TEST_F(TrustedPhoneStoreTest, NotificationKeyOfWrongLengthIsReplacedOnce) {
  storeRaw(R"([{"phoneEndpointID":"p","displayName":"P","allowedAt":1,"notificationKey":")" +
           base64Encode(Bytes(16, 7)) + R"("}])");
  TrustedPhoneStore store(defaults, clock);
  auto key = store.notificationKey("p");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_NE(*key, Bytes(16, 7));
  EXPECT_EQ(store.notificationKey("p"), key);
  EXPECT_EQ(stored()[0]["notificationKey"], base64Encode(*key));
  EXPECT_EQ(store.notificationKey("stranger"), std::nullopt);
}

TEST_F(TrustedPhoneStoreTest, RemovalRecomputesRemoteFlagAndDenyDatesExpire) {
  TrustedPhoneStore store(defaults, clock);
  store.allow("p", "Phone", std::nullopt);
  store.allow("q", "Other", std::nullopt);
  store.noteConnected("p", true, clock.wallNow());
  EXPECT_TRUE(store.hasRemoteDevice().get());

  store.denyUntilTime("q", clock.wallNow() + 10);
  store.remove("p");
  EXPECT_FALSE(store.hasRemoteDevice().get());
  EXPECT_FALSE(store.isTrusted("p"));
  EXPECT_TRUE(store.isInDenyCooldown("q"));  // removal leaves deny dates alone
  clock.advance(10);
  EXPECT_FALSE(store.isInDenyCooldown("q"));
  EXPECT_TRUE(store.denyUntil()->empty());

  store.denyUntilTime("q", clock.wallNow() + 10);
  store.removeAll();
  EXPECT_TRUE(store.entries()->empty());
  EXPECT_TRUE(store.denyUntil()->empty());
  EXPECT_EQ(stored(), nlohmann::json::array());
}

TEST_F(TrustedPhoneStoreTest, DefaultsFileStaysPrivate) {
  TrustedPhoneStore store(defaults, clock);
  store.allow("p", "Phone", std::nullopt);
  ASSERT_TRUE(store.notificationKey("p").has_value());
  const auto perms = std::filesystem::status(defaults.file()).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace tavrel
