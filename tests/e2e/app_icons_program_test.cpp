// Application icons from the host program: the desktop entries and the icon theme are files the
// test writes (the user's theme, the theme it inherits, an icon named by its path); the
// reference client asks for the icons of four applications and receives each as a 128-pixel
// PNG of its colour, or nothing for the one without an icon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/imaging/png_image.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/icon_theme.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::ClientProgram;
using testing::HostProgram;
using testing::IconTheme;

void writeEntry(const std::filesystem::path& folder, const std::string& id, const std::string& body) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / (id + ".desktop")) << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=true\n"
                                           << body;
}

// The picture's size and the colour (0xRRGGBB) at its centre, with its alpha.
std::string describePng(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto picture = png_file::decode(bytes);
  if (!picture) return "no PNG";
  const auto at = static_cast<std::size_t>((64 * picture->width + 64) * 4);
  char text[64];
  std::snprintf(text, sizeof text, "%dx%d %02x%02x%02x/%d", picture->width, picture->height, picture->rgba[at],
                picture->rgba[at + 1], picture->rgba[at + 2], picture->rgba[at + 3]);
  return text;
}

TEST(AppIconsProgram, AClientReceivesEachAppsIconAsA128PixelPngOfItsColours) {
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "config";
  const IconTheme theme = IconTheme::write(data, config);
  const auto entries = data / "applications";
  writeEntry(entries, "org.example.Red", "Icon=tavrel-red\n");
  writeEntry(entries, "org.example.Blue", "Icon=tavrel-blue\nStartupWMClass=BlueWindow\n");
  writeEntry(entries, "org.example.Yellow", "Icon=" + theme.absoluteIcon.string() + "\n");
  writeEntry(entries, "org.example.Plain", "");
  std::filesystem::create_directories(dir.path() / "shared");

  HostProgram host(dir.path() / "home", dir.path(),
                   {.display = xvfb->displayName(),
                    .environment = {"HOME=" + (dir.path() / "home").string(), "XDG_DATA_HOME=" + data.string(),
                                    "XDG_DATA_DIRS=" + (dir.path() / "shared").string(),
                                    "XDG_CONFIG_HOME=" + config.string()}});
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  const auto identity = dir.path() / "identity";
  testing::pairNearby(host, *port, identity, dir.path() / "pair.out");

  const auto icon = [&](const char* name) { return dir.path() / (std::string(name) + ".png"); };
  ClientProgram phone(dir.path() / "phone.out",
                      {"127.0.0.1", std::to_string(*port), "--identity", identity.string(), "--name", "Test Phone",
                       "--seconds", "30", "--app-icon", "org.example.Red=" + icon("red").string(), "--app-icon",
                       "BlueWindow=" + icon("blue").string(), "--app-icon",
                       "org.example.Yellow=" + icon("yellow").string(), "--app-icon",
                       "org.example.Plain=" + icon("plain").string()});
  for (const char* line : {"app icon org.example.Red bytes=", "app icon BlueWindow bytes=",
                           "app icon org.example.Yellow bytes=", "app icon org.example.Plain bytes=0"}) {
    EXPECT_TRUE(phone.shows(line)) << line << "\n" << phone.out() << host.log();
  }
  phone.stop();

  EXPECT_EQ(describePng(icon("red")), "128x128 ff0000/255");
  EXPECT_EQ(describePng(icon("blue")), "128x128 0000ff/255");
  EXPECT_EQ(describePng(icon("yellow")), "128x128 ffff00/255");
  EXPECT_FALSE(std::filesystem::exists(icon("plain")));
  EXPECT_TRUE(host.logShows("apps icon id=org.example.Plain bytes=0 peer=")) << host.log();
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

}  // namespace
}  // namespace tavrel
