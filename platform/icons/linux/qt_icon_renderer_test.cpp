#include "platform/icons/linux/qt_icon_renderer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/imaging/png_image.h"
#include "tests/support/icon_theme.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::IconTheme;

// The colour (0xRRGGBB) and alpha of one pixel of a PNG.
struct Pixel {
  std::uint32_t rgb = 0;
  int alpha = 0;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& pixel) {
  return out << std::hex << "rgb=" << pixel.rgb << " alpha=" << std::dec << pixel.alpha;
}

Pixel pixelOf(const RGBAPicture& picture, int x, int y) {
  const auto at = static_cast<std::size_t>((y * picture.width + x) * 4);
  return {static_cast<std::uint32_t>(picture.rgba[at] << 16 | picture.rgba[at + 1] << 8 | picture.rgba[at + 2]),
          picture.rgba[at + 3]};
}

class QtIconRendererTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  IconTheme theme = IconTheme::write(dir / "data", dir / "config");
  QtIconRenderer renderer{{{dir / "home/.icons", dir / "data/icons"}, {dir / "data/pixmaps"}, dir / "config"}};
};

TEST_F(QtIconRendererTest, IconsAreFoundInTheUsersThemeItsFallbacksAndByPathAndDrawnAt128Pixels) {
  std::filesystem::create_directories(dir / "data/pixmaps");
  {
    RGBAPicture grey{32, 16, {}};
    for (int i = 0; i < 32 * 16; ++i) grey.rgba.insert(grey.rgba.end(), {0x80, 0x80, 0x80, 0xFF});
    const auto png = png_file::encode(grey);
    ASSERT_TRUE(png);
    std::ofstream(dir / "data/pixmaps/tavrel-wide.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }
  EXPECT_EQ(renderer.themeName(), "Tavrel-Test");
  struct Case {
    std::string icon;
    std::uint32_t centre;
  };
  const Case cases[] = {
      {"tavrel-red", IconTheme::kRed},           // SVG of the user's theme
      {"tavrel-blue", IconTheme::kBlue},         // a 48-pixel PNG of the theme it inherits
      {"tavrel-both", IconTheme::kGreen},        // the user's theme before the one it inherits
      {"tavrel-red.svg", IconTheme::kRed},       // an entry that names the file's extension
      {theme.absoluteIcon, IconTheme::kYellow},  // a path outside every theme
      {"tavrel-wide", 0x808080},                 // an unthemed icon, wider than high
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon);
    const auto png = renderer.renderPNG(c.icon, 128);
    ASSERT_TRUE(png.has_value()) << static_cast<int>(png.error());
    const auto picture = png_file::decode(*png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 128);
    EXPECT_EQ(picture->height, 128);
    EXPECT_EQ(pixelOf(*picture, 64, 64), (Pixel{c.centre, 255}));
    // The wide icon keeps its shape: clear above and below it.
    const bool wide = c.icon == "tavrel-wide";
    EXPECT_EQ(pixelOf(*picture, 64, 4).alpha, wide ? 0 : 255);
  }
}

TEST_F(QtIconRendererTest, MissingAndBrokenIconsAreTypedErrors) {
  std::ofstream(dir / "broken.png") << "not a picture";
  EXPECT_EQ(renderer.renderPNG("tavrel-missing", 128), std::unexpected(IconRenderError::notFound));
  EXPECT_EQ(renderer.renderPNG((dir / "nowhere.svg").string(), 128), std::unexpected(IconRenderError::notFound));
  EXPECT_EQ(renderer.renderPNG("", 128), std::unexpected(IconRenderError::notFound));
  EXPECT_EQ(renderer.renderPNG((dir / "broken.png").string(), 128), std::unexpected(IconRenderError::unreadable));
}

TEST(ChosenIconTheme, KdeBeforeGtkAndNothingWithoutEither) {
  testing::TempDir config;
  EXPECT_EQ(chosenIconTheme(config.path()), "");
  std::filesystem::create_directories(config / "gtk-4.0");
  std::ofstream(config / "gtk-4.0/settings.ini") << "[Settings]\ngtk-theme-name=Adwaita\ngtk-icon-theme-name = Four\n";
  EXPECT_EQ(chosenIconTheme(config.path()), "Four");
  std::ofstream(config / "kdeglobals") << "[General]\nTheme=NotIcons\n\n[Icons]\nTheme=breeze-dark\n";
  EXPECT_EQ(chosenIconTheme(config.path()), "breeze-dark");
}

}  // namespace
}  // namespace tavrel
