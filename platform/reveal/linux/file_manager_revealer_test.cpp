#include "platform/reveal/linux/file_manager_revealer.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/reveal/sim/sim_file_revealer.h"
#include "platform/urlopen/sim/sim_url_opener.h"
#include "tests/support/bus_stand_in.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::BusStandIn;

// A session bus of the test's own; a stand-in file manager on it when asked for.
class FileManagerRevealerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testing::PrivateSessionBus::start(folder.path());
    if (!bus) TAVREL_MISSING_PART() << bus.error();
    sessionBus.emplace(std::move(*bus));
  }
  // Serves ShowItems, recording the URIs and the start-up token of each call.
  void startFileManager() {
    fileManager = BusStandIn::connect(sessionBus->address());
    ASSERT_TRUE(fileManager);
    ASSERT_TRUE(fileManager->own("org.freedesktop.FileManager1"));
    fileManager->addMethod("/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
                           [this](sd_bus_message* call) {
                             char** uris = nullptr;
                             const char* token = nullptr;
                             if (sd_bus_message_read_strv(call, &uris) < 0 || sd_bus_message_read(call, "s", &token) < 0) {
                               return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
                             }
                             std::vector<std::string> shown;
                             for (char** uri = uris; uri && *uri; ++uri) {
                               shown.emplace_back(*uri);
                               free(*uri);
                             }
                             free(uris);
                             std::lock_guard guard(lock);
                             calls.push_back(shown);
                             return sd_bus_reply_method_return(call, "");
                           });
  }
  FileManagerRevealer revealer() { return FileManagerRevealer({.busAddress = sessionBus->address(), .fallback = opener}); }
  std::vector<std::vector<std::string>> shownCalls() {
    std::lock_guard guard(lock);
    return calls;
  }

  testing::TempDir folder;
  std::optional<testing::PrivateSessionBus> sessionBus;
  std::unique_ptr<BusStandIn> fileManager;
  std::shared_ptr<SimUrlOpener> opener = std::make_shared<SimUrlOpener>();
  std::mutex lock;
  std::vector<std::vector<std::string>> calls;
};

TEST_F(FileManagerRevealerTest, AsksTheFileManagerToSelectEveryFile) {
  startFileManager();
  const std::vector<std::filesystem::path> files{"/tmp/report/Tavrel-Host logs.zip", "/tmp/report/run#1?.log"};
  ASSERT_TRUE(revealer().reveal(files).has_value());
  EXPECT_EQ(shownCalls(), (std::vector<std::vector<std::string>>{
                              {"file:///tmp/report/Tavrel-Host%20logs.zip", "file:///tmp/report/run%231%3F.log"}}));
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(FileManagerRevealerTest, WithoutAFileManagerOpensTheFolderThatHoldsTheFiles) {
  ASSERT_TRUE(revealer().reveal({"/tmp/report/a.log", "/tmp/report/b.log"}).has_value());
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"file:///tmp/report"});

  opener->setAvailable(false);
  const auto failed = revealer().reveal({"/tmp/report/a.log"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), RevealError::unavailable);
}

TEST_F(FileManagerRevealerTest, AnEmptyListShowsNothing) {
  startFileManager();
  EXPECT_TRUE(revealer().reveal({}).has_value());
  EXPECT_TRUE(shownCalls().empty());
  EXPECT_TRUE(opener->opened().empty());
}

TEST(FileRevealer, FileURIsEncodeEverythingButPlainCharacters) {
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"/home/ann/Tavrel-Host-Studio.zip", "file:///home/ann/Tavrel-Host-Studio.zip"},
      {"/tmp/a b/c%d", "file:///tmp/a%20b/c%25d"},
      {"/tmp/x\ny'z\"", "file:///tmp/x%0Ay%27z%22"},
      {"/tmp/Ünïcode", "file:///tmp/%C3%9Cn%C3%AFcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileRevealer::fileURI(c.path), c.uri);
  }
}

TEST(SimFileRevealer, RecordsWhatItShows) {
  SimFileRevealer sim;
  EXPECT_TRUE(sim.reveal({"/tmp/a.log"}).has_value());
  sim.setAvailable(false);
  EXPECT_EQ(sim.reveal({"/tmp/b.log"}).error(), RevealError::unavailable);
  EXPECT_EQ(sim.revealed(), (std::vector<std::vector<std::filesystem::path>>{{"/tmp/a.log"}}));
}

}  // namespace
}  // namespace tavrel
