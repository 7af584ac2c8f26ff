#include "host/services/host_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/manual_scheduler.h"
#include "base/thread_pool.h"
#include "platform/http/linux/curl_https_poster.h"
#include "platform/http/sim/sim_https_poster.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/https_test_server.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;

constexpr double kDay = 24 * 60 * 60;

// The updater on virtual time over a feed the test answers.
class HostUpdaterTest : public ::testing::Test {
 protected:
  std::shared_ptr<HostUpdater> make(std::string version = "1.0.0") {
    auto updater = HostUpdater::make({.mainActor = &main,
                                      .defaults = defaults.get(),
                                      .fetcher = feed,
                                      .feedURL = "https://feed.test/release.json",
                                      .currentVersion = std::move(version),
                                      .wallNow = [this] { return main.wallNow(); },
                                      .log = [this](const std::string& line) { lines.push_back(line); }});
    detail::RunScope scope(&main);
    updater->start();
    return updater;
  }
  void answer(const std::string& body) {
    ASSERT_TRUE(feed->answerNext({200, body}));
    main.runUntilIdle();
  }

  testing::ScopedTavrelHome home;
  std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>();
  ManualScheduler main;
  std::shared_ptr<SimHttpsPoster> feed = std::make_shared<SimHttpsPoster>();
  std::vector<std::string> lines;
};

TEST_F(HostUpdaterTest, AScheduledCheckRemembersANewerReleaseAndRemindsOncePerVersion) {
  auto updater = make();
  EXPECT_THAT(lines, ElementsAre("TavrelMac:updater started feed=https://feed.test/release.json auto=true"));
  main.advance(HostUpdater::kFirstCheckDelay);
  ASSERT_EQ(feed->requests().size(), 1u);
  EXPECT_EQ(feed->requests()[0].method, HttpsPostRequest::Method::get);
  answer(R"({"version": "1.4.0", "page": "https://example.test/notes"})");
  EXPECT_EQ(updater->updateWaiting().get(), std::optional<std::string>("1.4.0"));
  EXPECT_EQ(lines.back(), "TavrelMac:updater scheduled update found version=1.4.0");

  // The next day's check finds the same release: no second reminder.
  main.advance(kDay);
  ASSERT_EQ(feed->requests().size(), 2u);
  answer(R"({"version": "1.4.0"})");
  EXPECT_EQ(lines.size(), 2u);

  // The next launch still knows it; once this program is that release, it is forgotten.
  updater.reset();
  EXPECT_EQ(make()->updateWaiting().get(), std::optional<std::string>("1.4.0"));
  EXPECT_EQ(make("1.4.0")->updateWaiting().get(), std::nullopt);
  EXPECT_FALSE(defaults->stringValue(HostUpdater::kWaitingVersionKey));
}

TEST_F(HostUpdaterTest, AUserCheckAnswersInWordsAndNeverSetsTheWaitingRelease) {
  auto updater = make("2.0.0");
  detail::RunScope scope(&main);
  struct Case {
    std::string body;
    std::string outcome;
  };
  for (const Case& c : {Case{R"({"version": "2.1.0"})", "Tavrel 2.1.0 is available. Update it with your package manager."},
                        Case{R"({"version": "2.0"})", "Tavrel 2.0.0 is the newest version."},
                        Case{R"({"version": "1.9.9"})", "Tavrel 2.0.0 is the newest version."}}) {
    updater->checkForUpdates();
    EXPECT_TRUE(updater->sessionInProgress().get());
    // A second press while one runs asks nothing.
    const auto asked = feed->requests().size();
    updater->checkForUpdates();
    EXPECT_EQ(feed->requests().size(), asked);
    answer(c.body);
    EXPECT_FALSE(updater->sessionInProgress().get());
    EXPECT_EQ(updater->userCheckOutcome().get(), std::optional(c.outcome)) << c.body;
    EXPECT_EQ(updater->updateWaiting().get(), std::nullopt);
  }
  EXPECT_EQ(lines[1], "TavrelMac:updater check requested");
}

TEST_F(HostUpdaterTest, TurningAutomaticChecksOffStopsThemAndLogsOnce) {
  auto updater = make();
  detail::RunScope scope(&main);
  updater->setAutomaticChecks(false);
  updater->setAutomaticChecks(false);
  EXPECT_THAT(lines, ElementsAre(::testing::_, "TavrelMac:updater automatic checks off"));
  main.advance(3 * kDay);
  EXPECT_TRUE(feed->requests().empty());
  updater.reset();
  lines.clear();
  make();
  EXPECT_THAT(lines, ElementsAre("TavrelMac:updater started feed=https://feed.test/release.json auto=false"));
}

TEST(HostUpdaterVersions, ComparesDottedNumbers) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  for (const Case& c : {Case{"1.10", "1.9", true}, Case{"1.9", "1.10", false}, Case{"1.0.0", "1", false},
                        Case{"2.0-rc1", "1.9.9", true}, Case{"0.1.1", "0.1.0", true}}) {
    EXPECT_EQ(HostUpdater::isNewer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
  }
}

// Ends each fetch with a notice, so that a test waits for the answer and not for time.
class NoticingFetcher final : public HttpsPoster {
 public:
  explicit NoticingFetcher(std::shared_ptr<HttpsPoster> inner) : inner_(std::move(inner)) {}
  void post(HttpsPostRequest request, std::function<void(HttpsPostResult)> done) override {
    inner_->post(std::move(request), [this, done = std::move(done)](HttpsPostResult result) {
      done(std::move(result));
      answered_.set_value();
    });
  }
  bool awaitAnswer() {
    const bool came = answered_.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    answered_ = {};
    return came;
  }

 private:
  std::shared_ptr<HttpsPoster> inner_;
  std::promise<void> answered_;
};

// The real fetch against a feed server of the test's own, over TLS with its own certificate.
TEST(HostUpdaterFeed, EachWayAFeedFailsIsItsOwnError) {
  testing::TempDir folder;
  auto server = testing::HttpsTestServer::start(folder.path());
  ASSERT_NE(server, nullptr);
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  ThreadPool pool;
  ManualScheduler main;
  auto fetcher = std::make_shared<NoticingFetcher>(std::make_shared<CurlHttpsPoster>(pool.makeQueue("feed")));
  // A port nobody listens on: a server started and ended.
  std::string refusedURL;
  {
    testing::TempDir other;
    refusedURL = testing::HttpsTestServer::start(other.path())->baseURL() + "release.json";
  }
  using Error = HostUpdater::FeedError;
  struct Case {
    std::string what;
    testing::HttpsTestServer::Answer answer;
    std::optional<Error> error;
    bool trusted = true;
    std::string url;
  };
  const std::vector<Case> cases{
      {"a release", {200, R"({"version": "3.0.0", "page": "https://example.test/"})"}, std::nullopt},
      {"an error status", {503, "busy"}, Error::badStatus},
      {"not JSON", {200, "<html>hello</html>"}, Error::malformed},
      {"JSON without a version", {200, R"({"name": "3.0"})"}, Error::malformed},
      {"a version that is no version", {200, R"({"version": "latest; rm -rf"})"}, Error::malformed},
      {"garbage instead of HTTP", {200, "", std::string("\x01\x02 not http\r\n\r\n")}, Error::malformed},
      {"an endless answer", {200, R"({"version": "3.0.0", "pad": ")" + std::string(8000, 'x') + "\"}"}, Error::tooLarge},
      {"a feed that hangs", {200, "late", std::nullopt, true}, Error::timedOut},
      {"a certificate not trusted", {200, R"({"version": "3.0.0"})"}, Error::certificate, false},
      {"nobody listening", {}, Error::refused, true, refusedURL},
  };
  for (const Case& c : cases) {
    server->setAnswer(c.answer);
    std::vector<std::string> lines;
    auto updater = HostUpdater::make({.mainActor = &main,
                                      .defaults = &defaults,
                                      .fetcher = fetcher,
                                      .feedURL = c.url.empty() ? server->baseURL() + "release.json" : c.url,
                                      .trustedCertificates = c.trusted ? server->certificateFile().string() : "",
                                      .currentVersion = "2.0.0",
                                      .wallNow = [&main] { return main.wallNow(); },
                                      .log = [&lines](const std::string& line) { lines.push_back(line); },
                                      // Short only where the wait is the point.
                                      .fetchSeconds = c.error == Error::timedOut ? 1.0 : 20.0});
    detail::RunScope scope(&main);
    updater->checkForUpdates();
    ASSERT_TRUE(fetcher->awaitAnswer()) << c.what;
    server->release();
    main.runUntilIdle();
    EXPECT_FALSE(updater->sessionInProgress().get()) << c.what;
    if (c.error) {
      EXPECT_EQ(lines.back(), "TavrelMac:updater check failed: " + HostUpdater::describe(*c.error)) << c.what;
    } else {
      EXPECT_EQ(lines.back(), "TavrelMac:updater check found version=3.0.0 (newer)") << c.what;
    }
  }
  const auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().path, "/release.json");
}

}  // namespace
}  // namespace tavrel
