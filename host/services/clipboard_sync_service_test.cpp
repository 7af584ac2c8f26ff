#include "host/services/clipboard_sync_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/manual_scheduler.h"
#include "platform/input/linux/x11_pasteboard.h"
#include "platform/input/sim/sim_pasteboard.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_clipboard_owner.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

SimPasteboard::Items textItems(const std::string& text, bool concealed = false) {
  SimPasteboard::Items items{{std::string(Pasteboard::textType), {text.begin(), text.end()}}};
  if (concealed) items[std::string(Pasteboard::concealedType)] = {'s', 'e', 'c', 'r', 'e', 't'};
  return items;
}

// The clipboard sync as the session drives it: the watch started with a closure that hands
// each change to the sync, on virtual time.
class ClipboardSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync = ClipboardSyncService::make(scheduler, scheduler, pasteboard);
    sync->onOutboundText = [this](const std::string& text) { outbound.push_back(text); };
  }
  void startWatching() {
    sync->watch().start([weak = std::weak_ptr<ClipboardSyncService>(sync)] {
      if (auto s = weak.lock()) s->pasteboardChanged();
    });
    scheduler.runUntilIdle();
  }

  ManualScheduler scheduler;
  std::shared_ptr<SimPasteboard> pasteboard = std::make_shared<SimPasteboard>();
  std::shared_ptr<ClipboardSyncService> sync;
  std::vector<std::string> outbound;
};

TEST_F(ClipboardSyncTest, TextCopiedByAnotherProgramGoesOutAtTheNextLook) {
  pasteboard->copyFromAnotherProgram(textItems("before the watch"));
  startWatching();
  pasteboard->copyFromAnotherProgram(textItems("first"));
  scheduler.advance(0.3);
  EXPECT_TRUE(outbound.empty()) << "the next look is 0.35 s away";
  scheduler.advance(0.1);
  EXPECT_EQ(outbound, std::vector<std::string>{"first"}) << "what was there before the watch is not sent";

  pasteboard->copyFromAnotherProgram(textItems("second"));
  pasteboard->copyFromAnotherProgram(textItems("third"));
  scheduler.advance(0.35);
  scheduler.advance(1.0);
  EXPECT_EQ(outbound, (std::vector<std::string>{"first", "third"})) << "one look sees the newest copy, once";
}

TEST_F(ClipboardSyncTest, TheHostsOwnWritesAndConcealedOrEmptyContentStayHere) {
  startWatching();
  sync->watch().writeLocally("from a client");
  scheduler.advance(1.0);
  EXPECT_EQ(pasteboard->string(), "from a client");

  // A paste of the input path, marked as the host's own right after it wrote.
  pasteboard->clearContents();
  pasteboard->setString("pasted");
  sync->watch().ignoreOwnWrite();
  scheduler.advance(1.0);

  pasteboard->copyFromAnotherProgram(textItems("a password", true));
  scheduler.advance(1.0);
  pasteboard->copyFromAnotherProgram({{"image/png", {1, 2, 3}}});
  scheduler.advance(1.0);
  EXPECT_TRUE(outbound.empty());

  pasteboard->copyFromAnotherProgram(textItems("plain"));
  scheduler.advance(1.0);
  EXPECT_EQ(outbound, std::vector<std::string>{"plain"});
}

TEST_F(ClipboardSyncTest, AStoppedWatchSendsNothingAndASecondStartKeepsTheFirstClosure) {
  int otherCalls = 0;
  startWatching();
  sync->watch().start([&] { ++otherCalls; });
  scheduler.runUntilIdle();
  pasteboard->copyFromAnotherProgram(textItems("while watched"));
  scheduler.advance(0.35);
  EXPECT_EQ(outbound.size(), 1u);
  EXPECT_EQ(otherCalls, 0);

  sync->watch().stop();
  scheduler.runUntilIdle();
  pasteboard->copyFromAnotherProgram(textItems("while stopped"));
  scheduler.advance(5);
  EXPECT_EQ(outbound.size(), 1u);

  // Started again: what was copied while stopped is not sent late.
  startWatching();
  scheduler.advance(1.0);
  EXPECT_EQ(outbound.size(), 1u);
}

TEST_F(ClipboardSyncTest, FilesAreReadOnTheWatchsQueue) {
  testing::TempDir dir;
  std::ofstream(dir / "a.txt") << "a";
  const std::string list = "file://" + (dir / "a.txt").string() + "\r\n";
  pasteboard->copyFromAnotherProgram({{std::string(Pasteboard::uriListType), {list.begin(), list.end()}}});
  std::optional<std::vector<std::filesystem::path>> files;
  sync->watch().fileURLs().onSettled(scheduler, [&](auto found) { files = std::move(found); });
  EXPECT_FALSE(files.has_value()) << "answered from the queue, not inline";
  scheduler.runUntilIdle();
  EXPECT_EQ(files, std::vector<std::filesystem::path>{dir / "a.txt"});
}

// The same over the X session's clipboard: another X program's copy goes out, the host's own
// write does not.
TEST(ClipboardSyncX11, AnotherProgramsCopyGoesOutAndTheHostsOwnWriteDoesNot) {
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  auto pasteboard = std::make_shared<X11Pasteboard>(xvfb->displayName());
  ASSERT_TRUE(pasteboard->isConnected());
  auto editor = testing::X11ClipboardOwner::make(xvfb->displayName());
  ASSERT_TRUE(editor);
  ManualScheduler scheduler;
  auto sync = ClipboardSyncService::make(scheduler, scheduler, pasteboard);
  std::vector<std::string> outbound;
  sync->onOutboundText = [&](const std::string& text) { outbound.push_back(text); };
  sync->watch().start([weak = std::weak_ptr<ClipboardSyncService>(sync)] {
    if (auto s = weak.lock()) s->pasteboardChanged();
  });
  scheduler.runUntilIdle();

  sync->watch().writeLocally("from a client");
  scheduler.runUntilIdle();
  scheduler.advance(0.4);
  EXPECT_TRUE(outbound.empty()) << "the host's own write is not sent back";
  EXPECT_EQ(pasteboard->readString(), "from a client");
  const auto afterOwnWrite = pasteboard->changeCount();
  ASSERT_TRUE(editor->copy({{"UTF8_STRING", "copied in the editor"}}));
  // The owner notice arrives from the X server; then the next look reads the copy.
  ASSERT_TRUE(testing::waitUntil([&] { return pasteboard->changeCount() > afterOwnWrite; }));
  scheduler.advance(0.4);
  EXPECT_EQ(outbound, std::vector<std::string>{"copied in the editor"});
}

}  // namespace
}  // namespace tavrel
