#include "platform/cursor/linux/pipewire_cursor_receiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel {
namespace {

// The cursor metadata block as the compositor lays it out: the cursor's header, then (at
// `bitmap_offset`) the picture's header, then (at the picture header's `offset` from it) the
// pixels.
struct CastCursorHeader {
  std::uint32_t id = 1;
  std::uint32_t flags = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t hotX = 0;
  std::int32_t hotY = 0;
  std::uint32_t bitmapOffset = 0;
};
struct CastBitmapHeader {
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t stride = 0;
  std::uint32_t offset = 0;
};
constexpr std::uint32_t kRgba = 11;  // the video formats' numbers of PipeWire
constexpr std::uint32_t kBgra = 12;
constexpr std::uint32_t kI420 = 2;

std::vector<std::uint8_t> cursorBlock(const CastCursorHeader& cursor,
                                      std::optional<CastBitmapHeader> bitmap = std::nullopt,
                                      const std::vector<std::uint8_t>& pixels = {}, std::size_t room = 0) {
  std::vector<std::uint8_t> bytes(sizeof cursor);
  std::memcpy(bytes.data(), &cursor, sizeof cursor);
  if (bitmap) {
    bytes.resize(cursor.bitmapOffset + sizeof *bitmap);
    std::memcpy(bytes.data() + cursor.bitmapOffset, &*bitmap, sizeof *bitmap);
    const std::size_t start = cursor.bitmapOffset + bitmap->offset;
    if (!pixels.empty()) {
      bytes.resize(std::max(bytes.size(), start + pixels.size()));
      std::memcpy(bytes.data() + start, pixels.data(), pixels.size());
    }
  }
  bytes.resize(std::max(bytes.size(), room));
  return bytes;
}

std::optional<CastCursorState> readCursorBlock(const std::vector<std::uint8_t>& bytes) {
  return readCastCursorMeta(bytes.data(), bytes.size(), 1280, 720);
}

constexpr std::uint32_t kCastBitmapAt = sizeof(CastCursorHeader);
constexpr std::uint32_t kCastPixelsAt = sizeof(CastBitmapHeader);

// A block with a picture right after the cursor's header.
std::vector<std::uint8_t> pictureBlock(const CastBitmapHeader& bitmap, const std::vector<std::uint8_t>& pixels = {},
                                       std::size_t room = 0) {
  return cursorBlock({.bitmapOffset = kCastBitmapAt}, bitmap, pixels, room);
}

TEST(MutterCursorSourceMetadata, ThePlaceAndThePictureAreRead) {
  // Two pixels, premultiplied: half-opaque red and fully transparent.
  const std::vector<std::uint8_t> pixels = {128, 0, 0, 128, 0, 0, 0, 0};
  const auto state =
      readCursorBlock(cursorBlock({.x = 40, .y = 50, .hotX = 1, .hotY = 0, .bitmapOffset = kCastBitmapAt},
                                  CastBitmapHeader{kRgba, 2, 1, 8, kCastPixelsAt}, pixels));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->inside);
  EXPECT_EQ(state->x, 40);
  EXPECT_EQ(state->y, 50);
  EXPECT_EQ(state->streamWidth, 1280);
  EXPECT_EQ(state->hotX, 1);
  ASSERT_TRUE(state->bitmap);
  EXPECT_EQ(*state->bitmap, (CastCursorBitmap{2, 1, {255, 0, 0, 128, 0, 0, 0, 0}})) << "straight alpha";

  // Blue first in memory, a padded row.
  const std::vector<std::uint8_t> bgra = {255, 0, 0, 255, 9, 9, 9, 9};
  const auto blue = readCursorBlock(pictureBlock({kBgra, 1, 1, 8, kCastPixelsAt}, bgra));
  ASSERT_TRUE(blue && blue->bitmap);
  EXPECT_EQ(blue->bitmap->rgba, (std::vector<std::uint8_t>{0, 0, 255, 255}));
}

TEST(MutterCursorSourceMetadata, ThePointerOffTheMonitorUnchangedOrHiddenIsTold) {
  const auto off = readCursorBlock(cursorBlock({.id = 0, .x = 7}));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->inside);

  // Places past the stream's edges (the pointer has gone on to another monitor): the picture
  // still counts, the place does not.
  const std::pair<std::int32_t, std::int32_t> pastTheEdge[] = {{1280, 100}, {1380, 100}, {-1, 5}, {5, 720}, {5, -3}};
  for (const auto& [x, y] : pastTheEdge) {
    const std::vector<std::uint8_t> pixel = {255, 255, 255, 255};
    const auto gone = readCursorBlock(
        cursorBlock({.x = x, .y = y, .bitmapOffset = kCastBitmapAt}, CastBitmapHeader{kRgba, 1, 1, 4, kCastPixelsAt}, pixel));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->inside) << x << ", " << y;
    EXPECT_TRUE(gone->bitmap) << x << ", " << y;
  }
  const auto corner = readCursorBlock(cursorBlock({.x = 1279, .y = 719}));
  ASSERT_TRUE(corner);
  EXPECT_TRUE(corner->inside);

  const auto unchanged = readCursorBlock(cursorBlock({.x = 3, .y = 4, .bitmapOffset = 0}));
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->inside);
  EXPECT_FALSE(unchanged->bitmap);

  // The compositor's pointer without a picture: the picture's header all zero.
  const auto hidden = readCursorBlock(pictureBlock({}));
  ASSERT_TRUE(hidden && hidden->bitmap);
  EXPECT_EQ(hidden->bitmap->width, 0);
  EXPECT_TRUE(hidden->bitmap->rgba.empty());
}

TEST(MutterCursorSourceMetadata, ABlockThatLiesAboutItsLayoutIsRefused) {
  const std::vector<std::uint8_t> pixel = {1, 2, 3, 255};
  struct CursorBlockCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<CursorBlockCase> cases = {
      {"shorter than the cursor's header", std::vector<std::uint8_t>(sizeof(CastCursorHeader) - 1, 1)},
      {"the picture's header inside the cursor's", cursorBlock({.bitmapOffset = 4}, std::nullopt, {}, 200)},
      {"the picture's header past the end", cursorBlock({.bitmapOffset = 4000})},
      {"pixels past the end", pictureBlock({kRgba, 4, 4, 16, kCastPixelsAt}, pixel)},
      {"pixels over the picture's header", pictureBlock({kRgba, 1, 1, 4, 4}, {}, 200)},
      {"rows shorter than the picture", pictureBlock({kRgba, 2, 1, 4, kCastPixelsAt}, {1, 2, 3, 4, 5, 6, 7, 8})},
      {"a picture larger than any pointer", pictureBlock({kRgba, 5000, 1, 20000, kCastPixelsAt}, {}, 30000)},
      {"a format without alpha", pictureBlock({kI420, 1, 1, 4, kCastPixelsAt}, pixel)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(readCursorBlock(c.bytes)) << c.name;
  }
  EXPECT_FALSE(readCastCursorMeta(nullptr, 100, 1, 1));
}

}  // namespace
}  // namespace tavrel
