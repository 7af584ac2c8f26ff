#include "host/services/notification_forwarding_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_scheduler.h"
#include "host/services/host_notification_database.h"
#include "host/services/host_notification_database_watcher.h"
#include "host/services/relay_push_sender.h"
#include "platform/http/sim/sim_https_poster.h"
#include "platform/notifications/notification_store.h"
#include "platform/notifications/sim/sim_notification_bus_monitor.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using Watcher = HostNotificationDatabaseWatcher;

// The watcher and the forwarder over a real store in a temporary home and a simulated bus,
// on virtual time.
class NotificationWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = HostNotificationDatabase::make(scheduler, store, bus);
    watcher = Watcher::make(scheduler, database);
    watcher->onNotification = [this](const HostNotification& note) {
      handed.push_back(note);
      handedAt.push_back(scheduler.now());
    };
  }
  void onMain(std::function<void()> body) {
    scheduler.post(std::move(body));
    scheduler.runUntilIdle();
  }
  bool start() {
    bool started = false;
    onMain([&] { started = watcher->start(); });
    return started;
  }
  void send(const std::string& title, const std::string& body = "body", const std::string& app = "Mail") {
    ASSERT_TRUE(bus->deliver({app, "org.example." + app, title, body}));
    scheduler.runUntilIdle();
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& note : handed) out.push_back(note.title);
    return out;
  }

  testing::ScopedTavrelHome home;
  ManualScheduler scheduler;
  std::shared_ptr<NotificationStore> store =
      std::make_shared<NotificationStore>(home.path() / "data" / "notifications.sqlite");
  std::shared_ptr<SimNotificationBusMonitor> bus = std::make_shared<SimNotificationBusMonitor>();
  std::shared_ptr<HostNotificationDatabase> database;
  std::shared_ptr<Watcher> watcher;
  std::vector<HostNotification> handed;
  std::vector<double> handedAt;
};

TEST_F(NotificationWatchTest, RowsAlreadyThereAreSeededAndNewOnesArriveOnceAfterTheBurstSettles) {
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->record({0, "Mail", "org.example.Mail", "old " + std::to_string(i), "", scheduler.wallNow()}));
  }
  ASSERT_TRUE(start());
  EXPECT_TRUE(log.contains("TavrelMac:notifdb watching — 3 row(s) already inside the 120s window, seeded"))
      << log.lines().size();

  // Writes 0.1 s apart: nothing until 0.3 s after the last, then all at once.
  const double first = scheduler.now();
  for (int i = 0; i < 5; ++i) {
    send("new " + std::to_string(i));
    scheduler.advance(0.1);
  }
  scheduler.advance(0.19);
  EXPECT_TRUE(handed.empty());
  scheduler.advance(0.02);
  ASSERT_EQ(titles(), (std::vector<std::string>{"new 0", "new 1", "new 2", "new 3", "new 4"}));
  for (double at : handedAt) EXPECT_NEAR(at, first + 0.4 + 0.3, 1e-6);
  EXPECT_EQ(handed[0].bundleID, "org.example.Mail");
  EXPECT_EQ(handed[0].appName, "Mail");
  EXPECT_TRUE(handed[0].id.starts_with("notifdb:"));
  EXPECT_EQ(log.count("TavrelMac:notifdb rec="), 5U);

  // The backstop reads the same rows again and hands on nothing twice.
  scheduler.advance(Watcher::kBackstopSeconds);
  EXPECT_EQ(handed.size(), 5U);
}

TEST_F(NotificationWatchTest, TheBackstopCatchesRowsNoSignalAnnouncedAndStopForgetsTheSeenRows) {
  ASSERT_TRUE(start());
  scheduler.advance(1);
  // Written by another connection: no signal of the bus.
  NotificationStore other(store->file());
  ASSERT_TRUE(other.record({0, "Chat", "", "quiet", "", scheduler.wallNow()}));
  scheduler.advance(Watcher::kBackstopSeconds - 1.01);
  EXPECT_TRUE(handed.empty());
  scheduler.advance(0.02);
  ASSERT_EQ(titles(), (std::vector<std::string>{"quiet"}));
  // No desktop entry: the application's name stands for it.
  EXPECT_EQ(handed[0].bundleID, "Chat");

  // Stopped, then started: what is inside the window is seeded again, not handed on.
  testing::LogCapture log;
  onMain([&] { watcher->stop(); });
  EXPECT_TRUE(log.contains("TavrelMac:notifdb stopped"));
  EXPECT_FALSE(bus->isRunning());
  EXPECT_FALSE(bus->deliver({"Mail", "", "while stopped", ""}));
  ASSERT_TRUE(start());
  EXPECT_TRUE(log.contains("TavrelMac:notifdb watching — 1 row(s) already inside the 120s window, seeded"));
  scheduler.advance(Watcher::kBackstopSeconds * 2);
  EXPECT_EQ(handed.size(), 1U);
}

TEST_F(NotificationWatchTest, ABusThatCannotBeWatchedMeansNotReadableAndNothingRuns) {
  bus->setMonitoringAllowed(false);
  testing::LogCapture log;
  EXPECT_FALSE(start());
  EXPECT_TRUE(log.contains("TavrelMac:notifdb not readable — the session bus does not let this program watch"));
  bool readable = true;
  onMain([&] { readable = database->isReadable(); });
  EXPECT_FALSE(readable);
  // Allowed later: nothing runs until start is called again.
  bus->setMonitoringAllowed(true);
  EXPECT_FALSE(bus->deliver({"Mail", "", "t", "b"}));
  scheduler.advance(Watcher::kBackstopSeconds * 2);
  EXPECT_TRUE(handed.empty());
}

TEST_F(NotificationWatchTest, HostileNotificationsStayBoundedAndAFloodIsCut) {
  ASSERT_TRUE(start());
  const std::string megabyte(1 << 20, 'm');
  send("  \x1b[31mRed\x1b[0m\n  ", megabyte, std::string(10000, 'A') + "\x07");
  scheduler.advance(Watcher::kSettleSeconds);
  ASSERT_EQ(handed.size(), 1U);
  EXPECT_EQ(handed[0].title, "[31mRed[0m");
  EXPECT_EQ(handed[0].body.size(), NotificationStore::kMaxBodyBytes);
  EXPECT_EQ(handed[0].appName, std::string(NotificationStore::kMaxNameBytes, 'A'));

  // A program sending without pause: the waiting records are bounded, the rest dropped and
  // counted in one line.
  testing::LogCapture log;
  for (int i = 0; i < HostNotificationDatabase::kMaxWaitingRecords + 50; ++i) {
    ASSERT_TRUE(bus->deliver({"Spam", "", "spam " + std::to_string(i), ""}));
  }
  scheduler.runUntilIdle();
  ASSERT_TRUE(bus->deliver({"Spam", "", "last", ""}));
  scheduler.runUntilIdle();
  EXPECT_EQ(log.count("TavrelMac:notifdb dropped 50 notification(s) — too many at once"), 1U);
  int rows = 0;
  onMain([&] { rows = store->rowCount().value_or(-1); });
  EXPECT_LE(rows, NotificationStore::kMaxRows);
}

// The forwarder's decision, in its order: the first that applies wins.
TEST_F(NotificationWatchTest, TheForwarderHoldsBackInItsOrderAndForwardsToEveryRoute) {
  UserDefaults defaults;
  const std::vector<HostPushRoute> oneRoute = {{"phone-1", "token-1", true}};
  struct Case {
    const char* name;
    bool enabled;
    std::string bundle;
    std::set<std::string> blocked;
    bool somebodyHere;
    std::vector<HostPushRoute> routes;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"off", false, "org.example.Mail", {}, false, oneRoute, "disabled"},
      {"this host itself, any case", true, "Quolm.TavrelMac", {}, false, oneRoute, "our own"},
      {"blocked in other case, before presence", true, "org.example.Mail", {"ORG.example.mail"}, true, oneRoute,
       "app blocked"},
      {"somebody here", true, "org.example.Mail", {}, true, oneRoute, "somebody is at this Mac"},
      {"no phone with a token", true, "org.example.Mail", {}, false, {}, "no device has a push token"},
      {"forwarded", true, "org.example.Mail", {"org.other"}, false, oneRoute, std::nullopt},
  };
  for (const auto& c : cases) {
    onMain([&] {
      ASSERT_TRUE(defaults.setBool(NotificationForwardingService::kEnabledKey, c.enabled));
      auto service = NotificationForwardingService::make(scheduler, defaults, watcher);
      service->setBlockedApps(c.blocked);
      bool asked = false;
      service->isSomebodyAtThisMac = [&] {
        asked = true;
        return c.somebodyHere;
      };
      HostNotification note;
      note.bundleID = c.bundle;
      EXPECT_EQ(service->decision(note, c.routes), c.reason) << c.name;
      if (c.reason == std::optional<std::string>("app blocked")) {
        EXPECT_FALSE(asked) << c.name;
      }
    });
  }

  // Before the session service sets its closures, presence holds everything back.
  onMain([&] {
    auto fresh = NotificationForwardingService::make(scheduler, defaults, watcher);
    HostNotification note;
    note.bundleID = "org.example.Mail";
    EXPECT_EQ(fresh->decision(note, oneRoute), std::optional<std::string>("somebody is at this Mac"));
  });
}

TEST_F(NotificationWatchTest, SwitchingOnStoresStartsTheWatcherAndForwardsWhatArrives) {
  UserDefaults defaults;
  auto forwarder = NotificationForwardingService::make(scheduler, defaults, watcher);
  int changes = 0;
  std::vector<std::pair<HostNotification, std::size_t>> forwarded;
  forwarder->onEnabledChanged = [&] { ++changes; };
  forwarder->isSomebodyAtThisMac = [] { return false; };
  forwarder->pushRoutes = [] {
    return std::vector<HostPushRoute>{{"phone-1", "t1", false}, {"phone-2", "t2", true}};
  };
  forwarder->onForward = [&](const HostNotification& note, const std::vector<HostPushRoute>& routes) {
    forwarded.emplace_back(note, routes.size());
  };
  testing::LogCapture log;
  onMain([&] { forwarder->setEnabled(false); });
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(defaults.contains(NotificationForwardingService::kEnabledKey));
  EXPECT_TRUE(log.lines("TavrelMac:notiffwd").empty());

  onMain([&] { forwarder->setEnabled(true); });
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(defaults.boolValue(NotificationForwardingService::kEnabledKey), std::optional<bool>(true));
  EXPECT_TRUE(watcher->isRunning());
  bool readable = false;
  onMain([&] { readable = forwarder->openDatabase(); });
  EXPECT_TRUE(readable);

  send("Lunch?", "At noon");
  scheduler.advance(Watcher::kSettleSeconds);
  ASSERT_EQ(forwarded.size(), 1U);
  EXPECT_EQ(forwarded[0].first.title, "Lunch?");
  EXPECT_EQ(forwarded[0].second, 2U);
  EXPECT_TRUE(log.contains("TavrelMac:notiffwd forwarding org.example.Mail to 2 device(s)"));

  onMain([&] { forwarder->setEnabled(false); });
  EXPECT_FALSE(watcher->isRunning());
  EXPECT_TRUE(log.contains("TavrelMac:notiffwd disabled"));
}

// --- The push sender.

nlohmann::json bodyOf(const HttpsPostRequest& request) { return nlohmann::json::parse(request.body); }

TEST(RelayPushSenderTest, PostsTheRelayRequestInItsExactShape) {
  auto poster = std::make_shared<SimHttpsPoster>();
  RelayPushSender sender(poster, {"https://relay.example/base", "https://push.tavrel.invalid/", "/etc/relay.pem"});
  sender.send("Y2lwaGVy", "bm9uY2U=", "tok-123", true, std::nullopt);
  sender.send("Yw==", "bg==", "tok-456", false, std::string("thread-1"));
  const auto requests = poster->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].url, "https://relay.example/base/push");
  EXPECT_EQ(requests[0].contentType, "application/json");
  EXPECT_EQ(requests[0].trustedCertificates, "/etc/relay.pem");
  EXPECT_EQ(bodyOf(requests[0]), nlohmann::json::parse(
                                     R"({"token":"tok-123","production":true,"c":"Y2lwaGVy","n":"bm9uY2U=","collapse":""})"));
  // Compact, exactly five members, the flag a JSON boolean.
  EXPECT_EQ(requests[0].body.find(' '), std::string::npos);
  EXPECT_EQ(bodyOf(requests[0]).size(), 5U);
  EXPECT_TRUE(bodyOf(requests[1])["production"].is_boolean());
  EXPECT_EQ(bodyOf(requests[1])["collapse"], "thread-1");
}

TEST(RelayPushSenderTest, TheEndpointFollowsTheSettingAndFallsBackToTheBuiltInBase) {
  struct Case {
    std::string configured;
    std::string builtIn;
    std::optional<std::string> endpoint;
  };
  const std::vector<Case> cases = {
      {"https://relay.example/", "https://push.invalid/", "https://relay.example/push"},
      {"https://relay.example/v1", "https://push.invalid/", "https://relay.example/v1/push"},
      {"", "https://push.invalid/", "https://push.invalid/push"},
      {"not a url", "https://push.invalid/", "https://push.invalid/push"},
      {"http://127.0.0.1:8790", "https://push.invalid/", "http://127.0.0.1:8790/push"},
      {"http://[::1]:8790/", "", "http://[::1]:8790/push"},
      // Plain http would show the token to the network: only to this computer.
      {"http://relay.example/", "https://push.invalid/", "https://push.invalid/push"},
      {"https://user@relay.example/", "", std::nullopt},
      {"https://relay.example/?q=1", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    RelayPushSender sender(std::make_shared<SimHttpsPoster>(), {c.configured, c.builtIn, ""});
    EXPECT_EQ(sender.endpointURL(), c.endpoint) << c.configured << " / " << c.builtIn;
  }
  testing::LogCapture log;
  auto poster = std::make_shared<SimHttpsPoster>();
  RelayPushSender none(poster, {"", "", ""});
  none.send("c", "n", "t", false, std::nullopt);
  EXPECT_TRUE(poster->requests().empty());
  EXPECT_TRUE(log.contains("TavrelMac:notifpush no forwarder URL configured — not sent"));
}

TEST(RelayPushSenderTest, EachOutcomeIsOneLineThatNeverHoldsTheToken) {
  struct Case {
    HttpsPostResult result;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{200, "ok", std::nullopt}, "TavrelMac:notifpush sent"},
      {{204, "", std::nullopt}, "TavrelMac:notifpush HTTP 204 — "},
      {{400, "bad\x1b[2J token", std::nullopt}, "TavrelMac:notifpush HTTP 400 — bad[2J token"},
      {{500, std::string(300, 'e'), std::nullopt}, "TavrelMac:notifpush HTTP 500 — " + std::string(200, 'e')},
      {{502, "\xFF\xFE", std::nullopt}, "TavrelMac:notifpush HTTP 502 — "},
      {{-1, "", std::string("Connection refused")}, "TavrelMac:notifpush FAILED — Connection refused"},
  };
  for (const auto& c : cases) {
    auto poster = std::make_shared<SimHttpsPoster>();
    RelayPushSender sender(poster, {"https://relay.example/", "", ""});
    testing::LogCapture log;
    sender.send("c", "n", "secret-token-987", false, std::nullopt);
    ASSERT_TRUE(poster->answerNext(c.result));
    const auto lines = log.lines("TavrelMac:notifpush");
    ASSERT_EQ(lines.size(), 1U) << c.line;
    EXPECT_EQ(lines[0], c.line);
    EXPECT_EQ(log.count("secret-token-987"), 0U);
  }
}

}  // namespace
}  // namespace tavrel
