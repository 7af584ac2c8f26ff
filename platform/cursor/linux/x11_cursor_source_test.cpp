#include "platform/cursor/linux/x11_cursor_source.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/manual_scheduler.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/x11_cursor_window.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::X11CursorWindow;
using testing::XvfbServer;

constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kBlue = 0x0000ff;

// The colour and opacity at one pixel of an image, as 0xRRGGBBAA.
std::uint32_t pixel(const CursorImage& image, int x, int y) {
  const std::uint8_t* p = &image.rgba[static_cast<std::size_t>((y * image.width + x) * 4)];
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

class X11CursorSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start();
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not installed";
    source_ = X11CursorSource::open(server_->displayName().c_str());
    ASSERT_TRUE(source_);
    window_ = X11CursorWindow::make(server_->displayName(), {.x = 100, .y = 100, .width = 200, .height = 200});
    ASSERT_TRUE(window_);
  }

  ManualScheduler scheduler_;
  std::optional<XvfbServer> server_;
  std::shared_ptr<X11CursorSource> source_;
  std::unique_ptr<X11CursorWindow> window_;
};

// A window sets a pixmap cursor of a known look: inside the window the pointer shows it, with
// its hot spot and colours (opaque, not premultiplied), and its place on the root window.
TEST_F(X11CursorSourceTest, ThePointerInAWindowShowsTheWindowsCursorWithItsHotSpot) {
  window_->usePixmapCursor(16, 5, 7, kRed, kBlue);
  window_->movePointer(150, 160);

  const auto image = source_->currentImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 16);
  EXPECT_EQ(image->height, 16);
  EXPECT_EQ(image->hotX, 5);
  EXPECT_EQ(image->hotY, 7);
  EXPECT_EQ(image->pixelScale, 1);
  EXPECT_EQ(pixel(*image, 1, 8), 0xff0000ffU) << "the left half";
  EXPECT_EQ(pixel(*image, 14, 8), 0x0000ffffU) << "the right half";
  EXPECT_FALSE(image->isBlank());
  EXPECT_EQ(source_->position(), (CursorPoint{150, 160}));

  // Outside the window the root window's cursor shows: another image, another serial.
  window_->movePointer(20, 20);
  const auto outside = source_->currentImage();
  ASSERT_TRUE(outside);
  EXPECT_NE(outside->serial, image->serial);
  EXPECT_NE(outside->rgba, image->rgba);
  EXPECT_EQ(source_->position(), (CursorPoint{20, 20}));
}

// The server's cursor notices reach the watch: a move into the window and a new cursor of the
// window are each told; after the watch stops nothing more is.
TEST_F(X11CursorSourceTest, TheWatchIsToldWhenThePointersImageChanges) {
  window_->movePointer(20, 20);
  int told = 0;
  source_->startWatching(scheduler_, [&] { ++told; });
  window_->usePixmapCursor(16, 5, 7, kRed, kBlue);
  window_->movePointer(150, 150);
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return told >= 1; }));
  const auto first = source_->currentImage();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hotX, 5);

  const int before = told;
  window_->useFontCursor(152);  // XC_xterm
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return told > before; }));
  const auto text = source_->currentImage();
  ASSERT_TRUE(text);
  EXPECT_NE(text->serial, first->serial);
  EXPECT_NE(text->rgba, first->rgba);

  source_->stopWatching();
  const int stopped = told;
  window_->usePixmapCursor(8, 1, 1, kBlue, kRed);
  // The server has the new cursor (the question waits for it); no report follows.
  EXPECT_EQ(source_->currentImage()->width, 8);
  scheduler_.runUntilIdle();
  EXPECT_EQ(told, stopped);
}

TEST(X11CursorSourceOpenTest, AServerThatCannotBeReachedGivesNoSource) {
  EXPECT_FALSE(X11CursorSource::open(":9999"));
}

}  // namespace
}  // namespace tavrel
