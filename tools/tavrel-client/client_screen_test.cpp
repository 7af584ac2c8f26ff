#include "tools/tavrel-client/client_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel {
namespace {

std::optional<ClientScreen> parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  ClientScreen screen;
  for (int i = 0; i < static_cast<int>(argv.size()); ++i) {
    auto taken = screen.take(static_cast<int>(argv.size()), argv.data(), i);
    if (!taken || !*taken) return std::nullopt;
  }
  return screen;
}

TEST(ClientScreenTest, DefaultIsAPhoneViewingTheWholeDisplay) {
  ClientCapabilities caps;
  ClientScreen{}.describe(caps);
  EXPECT_EQ(caps.pointsWidth, 393);
  EXPECT_EQ(caps.pointsHeight, 852);
  EXPECT_EQ(caps.nativeScale, 3);
  EXPECT_EQ(caps.nativeWidth, 1179);
  EXPECT_EQ(caps.nativeHeight, 2556);
  EXPECT_EQ(caps.viewportMode, std::optional(ViewportMode::workstation));
}

TEST(ClientScreenTest, OptionsSetWhatIsAnnounced) {
  const auto screen = parse({"--screen", "1024x1366", "--scale", "2", "--viewport", "peep"});
  ASSERT_TRUE(screen);
  ClientCapabilities caps;
  screen->describe(caps);
  EXPECT_EQ(caps.pointsWidth, 1024);
  EXPECT_EQ(caps.pointsHeight, 1366);
  EXPECT_EQ(caps.nativeWidth, 2048);
  EXPECT_EQ(caps.nativeHeight, 2732);
  EXPECT_EQ(caps.viewportMode, std::optional(ViewportMode::peep));

  const auto fractional = parse({"--screen", "390.5x844", "--scale", "2.5"});
  ASSERT_TRUE(fractional);
  fractional->describe(caps);
  EXPECT_EQ(caps.nativeWidth, 976);  // 976.25 rounded
  EXPECT_EQ(caps.viewportMode, std::optional(ViewportMode::workstation));
}

TEST(ClientScreenTest, RefusesMissingAndImpossibleValues) {
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--screen"},
                                                               {"--screen", "393"},
                                                               {"--screen", "393x"},
                                                               {"--screen", "0x852"},
                                                               {"--screen", "393x9000"},
                                                               {"--screen", "nanx852"},
                                                               {"--scale", "0.4"},
                                                               {"--scale", "5"},
                                                               {"--viewport", "desk"}}) {
    EXPECT_FALSE(parse(bad)) << bad[0] << " " << (bad.size() > 1 ? bad[1] : "");
  }
  std::vector<std::string> other{"--video", "-"};
  std::vector<char*> argv{other[0].data(), other[1].data()};
  int i = 0;
  EXPECT_EQ(ClientScreen{}.take(2, argv.data(), i), std::nullopt);
  EXPECT_EQ(i, 0);
}

}  // namespace
}  // namespace tavrel
