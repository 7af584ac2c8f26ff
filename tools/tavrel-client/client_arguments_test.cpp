#include "tools/tavrel-client/client_arguments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/tavrel-client/send_paths.h"

namespace tavrel {
namespace {

std::expected<ClientArguments, UsageError> parseWords(std::vector<std::string> words) {
  words.insert(words.begin(), "tavrel-client");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  return ClientArguments::parse(static_cast<int>(argv.size()), argv.data());
}

// A mistake is named as what it is: an option is never taken for a host name or a port.
TEST(ClientArguments, AMistakeIsNamedAsWhatItIs) {
  struct Case {
    std::vector<std::string> words;
    std::string what;
  };
  const Case cases[] = {
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"--frobnicate", "4000"}, "unknown option \"--frobnicate\""},
      {{"--json", "127.0.0.1", "4000"}, "HOST and PORT come first, before --json"},
      {{"127.0.0.1", "--json"}, "PORT is missing after HOST 127.0.0.1"},
      {{"127.0.0.1", "--bogus"}, "unknown option \"--bogus\""},
      {{"127.0.0.1"}, "PORT is missing after HOST 127.0.0.1"},
      {{}, "HOST and PORT are missing"},
      {{"127.0.0.1", "99999"}, "PORT must be a port number (1-65535), not \"99999\""},
      {{"127.0.0.1", "4000", "--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"127.0.0.1", "4000", "stray"}, "unexpected \"stray\" after HOST and PORT"},
      {{"127.0.0.1", "4000", "--p2p", "x"}, "--p2p comes first, in place of HOST and PORT"},
      {{"127.0.0.1", "4000", "--send", "a.txt"}, "--send needs --handshake"},
      {{"127.0.0.1", "4000", "--host-mute", "maybe"}, "--host-mute takes on or off"},
      {{"127.0.0.1", "4000", "--pair", "--video", "-"}, "--pair goes alone: not with --handshake, --media or viewer options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = parseWords(c.words);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().what, c.what);
  }
  const auto good = parseWords({"127.0.0.1", "4000", "--json", "--displays", "--input", "s.txt"});
  ASSERT_TRUE(good.has_value()) << good.error().what;
  EXPECT_TRUE(good->json);
  EXPECT_TRUE(good->displays);
  EXPECT_TRUE(good->waitForHello && good->media) << "a viewer option brings the handshake and media";
}

TEST(ClientArguments, KnowsItsOwnOptionsAndThoseOfTheScreenAndViewer) {
  for (const auto* option : {"--json", "--send", "--p2p", "--screen", "--viewport", "--pixel", "--decode-check", "-h"}) {
    EXPECT_TRUE(ClientArguments::isOption(option)) << option;
  }
  for (const auto* word : {"--frobnicate", "--", "-x", "127.0.0.1"}) EXPECT_FALSE(ClientArguments::isOption(word)) << word;
}

// What --send cannot read is this client's failure, said before anything reaches the host; a
// folder goes as one archive named after it, as a phone's share sheet sends it.
TEST(SendPaths, FilesGoAsTheyAreFoldersAsArchivesAndTheUnreadableIsRefused) {
  testing::TempDir dir;
  std::ofstream(dir / "note.txt") << "hello";
  std::filesystem::create_directories(dir / "Holiday" / "day 1");
  std::ofstream(dir / "Holiday" / "day 1" / "a.jpg") << "jpeg";
  const auto temporary = dir / "tmp";
  std::filesystem::create_directories(temporary);

  const auto items = SendPaths::prepare({(dir / "note.txt").string(), (dir / "Holiday").string() + "/"}, temporary);
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].name, "note.txt");
  EXPECT_EQ((*items)[0].file, dir / "note.txt");
  EXPECT_FALSE((*items)[0].removeAfter);
  EXPECT_EQ((*items)[1].name, "Holiday.zip");
  EXPECT_EQ((*items)[1].file.parent_path(), temporary);
  EXPECT_TRUE((*items)[1].removeAfter);
  EXPECT_GT(std::filesystem::file_size((*items)[1].file), 0u);

  struct Case {
    std::string path;
    std::string error;
  };
  const Case refused[] = {
      {(dir / "missing").string(), "--send " + (dir / "missing").string() +
                                       ": this client cannot read it (no such file or folder)"},
      {"/dev/null", "--send /dev/null: this client sends files and folders, and this is neither"},
  };
  for (const auto& c : refused) {
    const auto prepared = SendPaths::prepare({(dir / "Holiday").string(), c.path}, temporary);
    ASSERT_FALSE(prepared.has_value()) << c.path;
    EXPECT_EQ(prepared.error(), c.error);
  }
  // The archives made before the refusal are gone with it; only the first call's one is left.
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temporary)) ++left;
  EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace tavrel
