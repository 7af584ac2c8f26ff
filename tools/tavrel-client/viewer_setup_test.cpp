#include "tools/tavrel-client/viewer_setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// Runs ViewerArguments::take over a command line the way the program's parser does.
std::optional<ViewerArguments> parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  ViewerArguments arguments;
  for (int i = 0; i < static_cast<int>(argv.size()); ++i) {
    auto taken = arguments.take(static_cast<int>(argv.size()), argv.data(), i);
    if (!taken || !*taken) return std::nullopt;
  }
  return arguments;
}

TEST(ViewerArgumentsTest, TakesItsOptionsAndRefusesBadValues) {
  const auto all = parse({"--video", "-", "--input", "script.txt", "--pixel", "10,20", "--pixel", "0,0"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->video, std::optional<std::string>("-"));
  EXPECT_EQ(all->input, std::optional<std::string>("script.txt"));
  EXPECT_TRUE(all->decodeCheck) << "a probe point needs decoding";
  EXPECT_EQ(all->probes, (std::vector<ClientViewer::Point>{{10, 20}, {0, 0}}));
  EXPECT_TRUE(all->wanted());

  const auto check = parse({"--decode-check"});
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->wanted());
  EXPECT_FALSE(ViewerArguments{}.wanted());

  // The pointer and the backdrop each make a viewer: they ask once the video flows.
  const auto pointer = parse({"--local-cursor", "--backdrop", "still.jpg"});
  ASSERT_TRUE(pointer);
  EXPECT_TRUE(pointer->localCursor);
  EXPECT_EQ(pointer->backdrop, std::optional<std::string>("still.jpg"));
  EXPECT_TRUE(pointer->wanted());
  EXPECT_FALSE(pointer->decodeCheck);

  const auto relative = parse({"--pixel", "25%,75%", "--pixel", "100%,0%"});
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->probes, (std::vector<ClientViewer::Point>{{25, 75, true}, {100, 0, true}}));

  for (const auto& bad : std::vector<std::vector<std::string>>{{"--pixel", "25%,75"},
                                                               {"--pixel", "101%,5%"},
                                                               {"--pixel", "%,5%"},
                                                               {"--video"},
                                                               {"--backdrop"},
                                                               {"--backdrop", ""},
                                                               {"--input", ""},
                                                               {"--pixel", "10"},
                                                               {"--pixel", "10,"},
                                                               {"--pixel", "-1,5"},
                                                               {"--pixel", "1,2,3"},
                                                               {"--pixel", "a,b"}}) {
    EXPECT_FALSE(parse(bad)) << bad[0] << " " << (bad.size() > 1 ? bad[1] : "");
  }
}

TEST(ViewerArgumentsTest, ProbesInPercentLandInsideThePictureOfAnySize) {
  using Point = ClientViewer::Point;
  struct Case {
    Point given;
    int width, height;
    Point expected;
  };
  const Case cases[] = {
      {{50, 50, true}, 1280, 800, {640, 400}},
      {{25, 75, true}, 554, 554, {138, 415}},
      {{100, 100, true}, 1280, 800, {1279, 799}},  // the last column and row, not one past them
      {{0, 100, true}, 2, 2, {0, 1}},
      {{7, 9}, 10, 10, {7, 9}},  // pixels stay as given, even outside
      {{70, 90}, 10, 10, {70, 90}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.given.inPixels(c.width, c.height), c.expected)
        << c.given.x << "," << c.given.y << (c.given.percent ? " %" : "") << " of " << c.width << "x" << c.height;
  }
}

TEST(ViewerSetupTest, PreparesTheStreamAndTheScriptOrSaysWhatIsWrong) {
  testing::TempDir dir;
  std::ofstream(dir / "good.txt") << "move 1 2\nclick\n";
  std::ofstream(dir / "bad.txt") << "move 1 2\n\nclick middle\n";

  ViewerArguments good;
  good.input = (dir / "good.txt").string();
  good.video = (dir / "out.hevc").string();
  EXPECT_TRUE(ViewerSetup::prepare(good).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "out.hevc"));

  struct Case {
    const char* name;
    ViewerArguments arguments;
    std::string error;
  };
  ViewerArguments badScript;
  badScript.input = (dir / "bad.txt").string();
  ViewerArguments missingScript;
  missingScript.input = (dir / "none.txt").string();
  ViewerArguments unwritable;
  unwritable.video = (dir / "no" / "such" / "folder.hevc").string();
  const Case cases[] = {
      {"a script line that does not parse", badScript,
       "input script " + badScript.input.value() + ", line 3: expected click [left|right]"},
      {"a script that cannot be read", missingScript, "cannot read the input script " + missingScript.input.value()},
      {"a stream that cannot be written", unwritable, "cannot write the video file " + unwritable.video.value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto setup = ViewerSetup::prepare(c.arguments);
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrel
