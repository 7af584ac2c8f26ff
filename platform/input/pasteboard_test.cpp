#include "platform/input/pasteboard.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/input/sim/sim_pasteboard.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::TempDir;

class URIListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "a folder");
    std::ofstream(dir_ / "report 100%.txt") << "x";
    std::ofstream(dir_ / "a folder" / "b.txt") << "y";
  }
  std::string url(const std::string& encodedTail) const { return "file://" + dir_.path().string() + "/" + encodedTail; }
  TempDir dir_;
};

TEST_F(URIListTest, FileURLsAreDecodedCheckedAndKeptInOrder) {
  const std::string list = "# copied by a file manager\r\n" + url("report%20100%25.txt") + "\r\n" +
                           "file://localhost" + dir_.path().string() + "/a%20folder\r\n\r\n" + url("a%20folder/b.txt");
  const auto files = fileURLsFromURIList(list);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], dir_ / "report 100%.txt");
  EXPECT_EQ(files[1], dir_ / "a folder");
  EXPECT_EQ(files[2], dir_ / "a folder" / "b.txt");
}

TEST_F(URIListTest, WhatIsNotALocalExistingFileOrFolderIsLeftOut) {
  const std::string cases[] = {
      "https://example.com/report.txt",                 // another scheme
      "file://otherhost" + dir_.path().string() + "/a%20folder",  // another machine
      url("missing.txt"),                               // not there
      url("report%20100%25.txt%00.sh"),                 // a NUL inside
      url("report%2"),                                  // a broken escape
      url("report%20100%25.txt?x=1"),                   // a query is not a path
      "file:relative/report.txt",                       // not absolute
      "file:///dev/null",                               // a device, not a file
  };
  for (const auto& line : cases) EXPECT_TRUE(fileURLsFromURIList(line).empty()) << line;
}

TEST_F(URIListTest, DotsAreResolvedBeforeTheCheckAndTheCountIsBounded) {
  const auto files = fileURLsFromURIList(url("a%20folder/../report%20100%25.txt"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], dir_ / "report 100%.txt");

  std::string many;
  for (int i = 0; i < 10; ++i) many += url("a%20folder") + "\n";
  EXPECT_EQ(fileURLsFromURIList(many, 4).size(), 4u);
}

TEST(SimPasteboard, AnotherProgramsCopyMovesTheCountAndIsRead) {
  TempDir dir;
  std::ofstream(dir / "one.txt") << "1";
  SimPasteboard pasteboard;
  const auto before = pasteboard.changeCount();
  const std::string list = "file://" + (dir / "one.txt").string() + "\r\n";
  pasteboard.copyFromAnotherProgram({{std::string(Pasteboard::uriListType), {list.begin(), list.end()}}});
  EXPECT_EQ(pasteboard.changeCount(), before + 1);
  EXPECT_EQ(pasteboard.readFileURLs(), std::vector<std::filesystem::path>{dir / "one.txt"});
  EXPECT_EQ(pasteboard.readString(), std::nullopt);
  EXPECT_EQ(pasteboard.types(), std::vector<std::string>{"text/uri-list"});
}

}  // namespace
}  // namespace tavrel
