#include "platform/cursor/sim/sim_cursor_source.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"

namespace tavrel {
namespace {

TEST(SimCursorSourceTest, ShowsAnArrowAtTheMiddleOfItsDesktopUntilToldOtherwise) {
  SimCursorSource source;
  const auto image = source.currentImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 16);
  EXPECT_EQ(image->height, 16);
  EXPECT_EQ(image->hotX, 0);
  EXPECT_EQ(image->hotY, 0);
  EXPECT_EQ(image->rgba.size(), 16U * 16 * 4);
  EXPECT_FALSE(image->isBlank());
  EXPECT_EQ(source.position(), (CursorPoint{960, 540}));

  source.moveTo(CursorPoint{10.5, 20});
  EXPECT_EQ(source.position(), (CursorPoint{10.5, 20}));
  source.moveTo(std::nullopt);
  EXPECT_FALSE(source.position());
  EXPECT_EQ(source.positionReads(), 3);
  EXPECT_EQ(source.imageReads(), 1);
}

TEST(SimCursorSourceTest, ANewImageGetsANewSerialAndIsToldToTheWatchOnceForARunOfChanges) {
  ManualScheduler scheduler;
  SimCursorSource source;
  const auto first = source.currentImage()->serial;
  int told = 0;
  source.startWatching(scheduler, [&] { ++told; });
  EXPECT_TRUE(source.watching());

  source.show(SimCursorSource::square(8, 0xff0000ff));
  source.show(SimCursorSource::square(8, 0x00ff00ff));
  scheduler.runUntilIdle();
  EXPECT_EQ(told, 1);
  const auto shown = source.currentImage();
  ASSERT_TRUE(shown);
  EXPECT_GT(shown->serial, first);
  EXPECT_EQ(shown->hotX, 4);
  EXPECT_EQ((std::vector<std::uint8_t>(shown->rgba.begin(), shown->rgba.begin() + 4)),
            (std::vector<std::uint8_t>{0x00, 0xff, 0x00, 0xff}));

  source.show(std::nullopt);
  scheduler.runUntilIdle();
  EXPECT_EQ(told, 2);
  EXPECT_FALSE(source.currentImage());

  // A report already on its way when the watch stops is dropped.
  source.show(SimCursorSource::arrow());
  source.stopWatching();
  scheduler.runUntilIdle();
  EXPECT_EQ(told, 2);
  EXPECT_FALSE(source.watching());
}

TEST(CursorImageTest, AnImageWithNoOpaquePixelIsBlank) {
  CursorImage image = SimCursorSource::square(4, 0xffffff00);
  EXPECT_TRUE(image.isBlank());
  image.rgba[7] = 1;
  EXPECT_FALSE(image.isBlank());
}

}  // namespace
}  // namespace tavrel
