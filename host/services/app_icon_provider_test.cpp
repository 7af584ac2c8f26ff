#include "host/services/app_icon_provider.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/icons/sim/sim_icon_renderer.h"
#include "platform/imaging/png_image.h"
#include "platform/workspace/sim/sim_application_catalog.h"

namespace tavrel {
namespace {

class AppIconProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog->setApplications({{"org.example.Editor", "Editor", {"editor"}, "editor-icon", "Gedit"},
                              {"org.example.Mail", "Mail", {"mail"}, "mail-icon", ""},
                              {"org.example.Plain", "Plain", {"plain"}, "", ""},
                              {"org.example.Broken", "Broken", {"broken"}, "broken-icon", ""}});
    renderer->setIcon("editor-icon", {255, 0, 0});
    renderer->setIcon("mail-icon", {0, 0, 255});
    renderer->setBroken("broken-icon");
  }
  // The answer once the provider's queue has run; none when it is empty.
  std::optional<Bytes> icon(const std::string& bundleID, int pixels = 128) {
    std::optional<Bytes> got;
    bool answered = false;
    provider->iconPNG(bundleID, pixels).onSettled(scheduler, [&](Bytes png) {
      answered = true;
      if (!png.empty()) got = std::move(png);
    });
    scheduler.runUntilIdle();
    EXPECT_TRUE(answered);
    return got;
  }

  ManualScheduler scheduler;
  std::shared_ptr<SimApplicationCatalog> catalog = std::make_shared<SimApplicationCatalog>();
  std::shared_ptr<SimIconRenderer> renderer = std::make_shared<SimIconRenderer>();
  std::shared_ptr<AppIconProvider> provider = AppIconProvider::make(scheduler, catalog, renderer);
};

TEST_F(AppIconProviderTest, AnAppsIconIsItsEntrysIconDrawnOnceForEachSize) {
  const auto editor = icon("org.example.Editor");
  ASSERT_TRUE(editor);
  const auto picture = png_file::decode(*editor);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 128);
  EXPECT_EQ((std::vector<std::uint8_t>(picture->rgba.begin(), picture->rgba.begin() + 4)),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(icon("Gedit"), editor) << "found by the class its windows carry";
  EXPECT_EQ(icon("org.example.Editor"), editor);
  EXPECT_EQ(renderer->renders("editor-icon"), 2) << "once by identifier, once by window class, then kept";
  ASSERT_TRUE(icon("org.example.Editor", 64));
  EXPECT_EQ(renderer->renders("editor-icon"), 3) << "another size is drawn anew";
}

TEST_F(AppIconProviderTest, AppsWithoutADrawableIconAnswerNoneAndAreAskedAgainAfterAWhile) {
  for (const char* app : {"org.example.Plain", "org.example.Broken", "org.example.Unknown"}) {
    SCOPED_TRACE(app);
    EXPECT_EQ(icon(app), std::nullopt);
  }
  EXPECT_EQ(icon("org.example.Broken"), std::nullopt);
  EXPECT_EQ(renderer->renders("broken-icon"), 1);
  // The application is mended: its icon comes once "none" has been kept long enough.
  renderer->setIcon("broken-icon", {0, 255, 0});
  scheduler.advance(AppIconProvider::kNoIconSeconds);
  EXPECT_TRUE(icon("org.example.Broken"));
  EXPECT_EQ(renderer->renders("broken-icon"), 2);
}

TEST_F(AppIconProviderTest, TheCacheKeepsTheMostRecentlyUsedIconsWithinItsBound) {
  ASSERT_TRUE(icon("org.example.Mail"));
  ASSERT_TRUE(icon("org.example.Editor"));
  ASSERT_TRUE(icon("org.example.Mail"));  // used again: the editor's is now the least recent
  const int filler = static_cast<int>(AppIconProvider::kCacheEntries) - 2;
  // Small sizes other than 128, each a new entry.
  for (int i = 0; i < filler; ++i) ASSERT_TRUE(icon("org.example.Editor", i < 127 ? i + 1 : i + 2));
  EXPECT_EQ(renderer->renders("editor-icon"), 1 + filler);
  ASSERT_TRUE(icon("org.example.Editor", 300));  // one past the bound
  ASSERT_TRUE(icon("org.example.Mail"));
  EXPECT_EQ(renderer->renders("mail-icon"), 1) << "the mail icon, first kept, was used recently and stays";
  ASSERT_TRUE(icon("org.example.Editor"));
  EXPECT_EQ(renderer->renders("editor-icon"), 1 + filler + 2) << "the least recently used one left";
}

TEST_F(AppIconProviderTest, RequestsPastTheWaitingBoundAreAnsweredNoneAtOnce) {
  std::vector<Bytes> answers;
  for (int i = 0; i < AppIconProvider::kMaxWaiting + 3; ++i) {
    provider->iconPNG("org.example.Mail", 128).onSettled(scheduler, [&](Bytes png) { answers.push_back(std::move(png)); });
  }
  scheduler.runUntilIdle();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(AppIconProvider::kMaxWaiting + 3));
  // The refused ones were answered first, before the queue ran.
  EXPECT_EQ(std::count_if(answers.begin(), answers.begin() + 3, [](const auto& a) { return a.empty(); }), 3);
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return !a.empty(); }),
            AppIconProvider::kMaxWaiting);
  EXPECT_EQ(renderer->renders("mail-icon"), 1);
  EXPECT_TRUE(icon("org.example.Mail")) << "the bound counts only what still waits";
}

}  // namespace
}  // namespace tavrel
