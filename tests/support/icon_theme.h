#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavrel::testing {

// An icon theme as a desktop has one, written by the test under a data folder (its "icons"):
// "Tavrel-Test", which inherits "hicolor", chosen as the user's theme in the GTK settings of a
// configuration folder. Each icon is one flat colour (0xRRGGBB):
//   tavrel-red    an SVG in Tavrel-Test's scalable folder
//   tavrel-blue   a 48-pixel PNG in hicolor only
//   tavrel-both   green (SVG) in Tavrel-Test, blue (PNG) in hicolor: the user's theme wins
// and `absoluteIcon`, a yellow SVG outside every theme, named by its path.
struct IconTheme {
  static constexpr std::uint32_t kRed = 0xFF0000;
  static constexpr std::uint32_t kBlue = 0x0000FF;
  static constexpr std::uint32_t kGreen = 0x00FF00;
  static constexpr std::uint32_t kYellow = 0xFFFF00;

  static IconTheme write(const std::filesystem::path& data, const std::filesystem::path& config);

  std::filesystem::path absoluteIcon;
};

// A flat square of one colour as an SVG file.
std::string flatSvg(std::uint32_t rgb);

}  // namespace tavrel::testing
