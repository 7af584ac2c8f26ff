#include "platform/input/linux/x11_pasteboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_clipboard_owner.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::TempDir;
using testing::X11ClipboardOwner;
using testing::XvfbServer;

class X11PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start();
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not available";
    pasteboard_ = std::make_unique<X11Pasteboard>(server_->displayName());
    ASSERT_TRUE(pasteboard_->isConnected());
    other_ = X11ClipboardOwner::make(server_->displayName());
    ASSERT_TRUE(other_);
  }
  // The count moves when the X server's owner notice arrives: wait for it.
  bool countReaches(std::int64_t value) {
    return testing::waitUntil([&] { return pasteboard_->changeCount() >= value; });
  }

  std::optional<XvfbServer> server_;
  std::unique_ptr<X11Pasteboard> pasteboard_;
  std::unique_ptr<X11ClipboardOwner> other_;
};

TEST_F(X11PasteboardTest, AnotherProgramsTextIsReadAndEachOfItsCopiesCounts) {
  const auto start = pasteboard_->changeCount();
  ASSERT_TRUE(other_->copy({{"UTF8_STRING", "grüße"}}));
  ASSERT_TRUE(countReaches(start + 1));
  EXPECT_EQ(pasteboard_->readString(), "grüße");

  // Copying again while it owns the clipboard is a change too.
  ASSERT_TRUE(other_->copy({{"UTF8_STRING", "second"}}));
  ASSERT_TRUE(countReaches(start + 2));
  EXPECT_EQ(pasteboard_->readString(), "second");
  EXPECT_EQ(pasteboard_->changeCount(), start + 2);
}

TEST_F(X11PasteboardTest, OwnWritesCountOnceAndAreReadWithoutAskingTheServer) {
  const auto start = pasteboard_->changeCount();
  pasteboard_->clearContents();
  ASSERT_TRUE(pasteboard_->setString("pasted"));
  EXPECT_EQ(pasteboard_->readString(), "pasted");
  // A round trip later any owner notice of our own takeover has arrived, and was not counted.
  ASSERT_TRUE(pasteboard_->isConnected());
  EXPECT_EQ(pasteboard_->readString(), "pasted");
  EXPECT_EQ(pasteboard_->changeCount(), start + 1);

  ASSERT_TRUE(other_->copy({{"UTF8_STRING", "theirs"}}));
  ASSERT_TRUE(countReaches(start + 2));
  EXPECT_EQ(pasteboard_->readString(), "theirs") << "losing the clipboard drops our own text";
}

TEST_F(X11PasteboardTest, FilesAreReadFromTheURIListAndOnlyExistingLocalOnesKept) {
  TempDir dir;
  std::ofstream(dir / "a b.txt") << "a";
  std::filesystem::create_directories(dir / "folder");
  const std::string list = "file://" + dir.path().string() + "/a%20b.txt\r\nfile://" + dir.path().string() +
                           "/folder\r\nfile://" + dir.path().string() + "/gone.txt\r\nhttps://example.com/x\r\n";
  const auto start = pasteboard_->changeCount();
  ASSERT_TRUE(other_->copy({{"text/uri-list", list}, {"UTF8_STRING", "a b.txt"}}));
  ASSERT_TRUE(countReaches(start + 1));
  EXPECT_EQ(pasteboard_->readFileURLs(), (std::vector<std::filesystem::path>{dir / "a b.txt", dir / "folder"}));
  const auto types = pasteboard_->types();
  EXPECT_NE(std::find(types.begin(), types.end(), "text/uri-list"), types.end());

  ASSERT_TRUE(other_->copy({{"UTF8_STRING", "just text"}}));
  ASSERT_TRUE(countReaches(start + 2));
  EXPECT_TRUE(pasteboard_->readFileURLs().empty());
}

TEST_F(X11PasteboardTest, ALargeTextComesInPiecesFromAnotherOwner) {
  // A second pasteboard of its own connection serves a text larger than one piece (INCR).
  X11Pasteboard writer(server_->displayName());
  std::string big(3 * X11Pasteboard::chunkBytes + 17, 'x');
  big.back() = 'z';
  const auto start = pasteboard_->changeCount();
  writer.clearContents();
  ASSERT_TRUE(writer.setString(big));
  ASSERT_TRUE(countReaches(start + 1));
  const auto read = pasteboard_->readString();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), big.size());
  EXPECT_TRUE(*read == big) << "the pieces arrive whole and in order";
}

TEST_F(X11PasteboardTest, NothingIsReadWhenNobodyOwnsTheClipboard) {
  other_.reset();  // never copied
  EXPECT_EQ(pasteboard_->readString(), std::nullopt);
  EXPECT_TRUE(pasteboard_->readFileURLs().empty());
  EXPECT_TRUE(pasteboard_->types().empty());
}

}  // namespace
}  // namespace tavrel
