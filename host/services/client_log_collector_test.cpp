#include "host/services/client_log_collector.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <fstream>

#include "base/manual_scheduler.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file, double modified) {
  std::ofstream(file) << "x";
  const struct timeval times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
  ::utimes(file.c_str(), times);
}

class ClientLogCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collector->send = [this](const TavrelMessage& message, HostClientID to) {
      sent.push_back(message);
      sentTo.push_back(to);
    };
  }
  template <class F>
  void run(F f) {
    scheduler.post(std::move(f));
    scheduler.runUntilIdle();
  }

  ManualScheduler scheduler;
  testing::TempDir dir;
  std::vector<std::string> labels;
  std::shared_ptr<HostClientLogCollectorService> collector = HostClientLogCollectorService::make({
      .main = scheduler,
      .folderFor = [this](const std::string& label) -> std::optional<fs::path> {
        labels.push_back(label);
        const auto folder = dir.path() / label;
        fs::create_directories(folder);
        return folder;
      },
      .delay = 15,
  });
  std::vector<TavrelMessage> sent;
  std::vector<HostClientID> sentTo;
  HostClientID phone{Uuid::random()};
};

TEST_F(ClientLogCollectorTest, AReadyClientIsAskedFifteenSecondsLaterNamingWhatIsHeld) {
  fs::create_directories(dir.path() / "Phone");
  std::ofstream(dir.path() / "Phone" / "b.log") << "12345";
  std::ofstream(dir.path() / "Phone" / "a.log") << "1";
  std::ofstream(dir.path() / "Phone" / ".tavrel-X.part") << "ignored";
  run([&] { collector->scheduleCollection(phone, "Phone"); });
  EXPECT_FALSE(collector->askedFolder(phone));
  scheduler.advance(14.9);
  EXPECT_TRUE(sent.empty());
  scheduler.advance(0.2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sentTo[0], phone);
  const auto* request = sent[0].getIf<msg::RequestSessionLogs>();
  ASSERT_TRUE(request && request->have);
  EXPECT_EQ(*request->have, (std::vector<SessionLogHolding>{{"a.log", 1}, {"b.log", 5}}));
  EXPECT_EQ(collector->askedFolder(phone), dir.path() / "Phone");
}

TEST_F(ClientLogCollectorTest, AClientThatLeavesFirstIsNeverAsked) {
  run([&] { collector->scheduleCollection(phone, "Phone"); });
  run([&] { collector->forget(phone); });
  scheduler.advance(20);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(collector->askedFolder(phone));
}

TEST_F(ClientLogCollectorTest, AskingNowCancelsTheWaitAndForgetForgetsTheFolder) {
  run([&] { collector->scheduleCollection(phone, "Phone"); });
  run([&] { collector->collectNow(phone, "Phone"); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].getIf<msg::RequestSessionLogs>()->have, std::vector<SessionLogHolding>{});
  scheduler.advance(20);
  EXPECT_EQ(sent.size(), 1u);
  run([&] { collector->forget(phone); });
  EXPECT_FALSE(collector->askedFolder(phone));
}

TEST_F(ClientLogCollectorTest, PruneKeepsTheTenNewestLogsAndDropsStalePieces) {
  const fs::path folder = dir.path() / "Tab";
  fs::create_directories(folder);
  const double now = 2'000'000'000;
  for (int i = 0; i < 12; ++i) touch(folder / ("s" + std::to_string(i) + ".log"), now - 1000 + i);
  touch(folder / ".tavrel-A.part", now - 90'000);
  touch(folder / ".tavrel-B.result", now - 90'000);
  touch(folder / ".tavrel-C.part", now - 3'600);
  touch(folder / "notes.txt", now - 90'000);
  HostClientLogCollectorService::pruneFolder(folder, now);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  std::set<std::string> expected{".tavrel-C.part", "notes.txt"};
  for (int i = 2; i < 12; ++i) expected.insert("s" + std::to_string(i) + ".log");
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace tavrel
