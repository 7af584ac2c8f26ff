#include "tests/support/icon_theme.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "tests/support/png_file.h"

namespace tavrel::testing {

namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

void writeFlatPng(const fs::path& file, int size, std::uint32_t rgb) {
  fs::create_directories(file.parent_path());
  writePng(file, size, size, std::vector<std::uint32_t>(static_cast<std::size_t>(size * size), rgb));
}

}  // namespace

std::string flatSvg(std::uint32_t rgb) {
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06x", rgb);
  return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">") +
         "<rect width=\"16\" height=\"16\" fill=\"" + colour + "\"/></svg>\n";
}

IconTheme IconTheme::write(const fs::path& data, const fs::path& config) {
  const fs::path icons = data / "icons";
  writeText(icons / "Tavrel-Test/index.theme",
            "[Icon Theme]\nName=Tavrel Test\nInherits=hicolor\nDirectories=scalable/apps\n\n"
            "[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=512\nType=Scalable\n");
  writeText(icons / "Tavrel-Test/scalable/apps/tavrel-red.svg", flatSvg(kRed));
  writeText(icons / "Tavrel-Test/scalable/apps/tavrel-both.svg", flatSvg(kGreen));
  writeText(icons / "hicolor/index.theme",
            "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n");
  writeFlatPng(icons / "hicolor/48x48/apps/tavrel-blue.png", 48, kBlue);
  writeFlatPng(icons / "hicolor/48x48/apps/tavrel-both.png", 48, kBlue);
  writeText(config / "gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=Tavrel-Test\n");
  IconTheme theme;
  theme.absoluteIcon = data / "elsewhere/yellow.svg";
  writeText(theme.absoluteIcon, flatSvg(kYellow));
  return theme;
}

}  // namespace tavrel::testing
