#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/icons/icon_renderer.h"

namespace tavrel {

// Icons through Qt's icon theme lookup, as Qt desktops find them: the theme this desktop's Qt
// names, else the user's choice in KDE's or GTK's settings, else "hicolor"; each theme's
// `Inherits` chain and "hicolor" after it; then the unthemed icons. SVG icons are drawn at the
// size asked for (Qt SVG), others scaled from the closest size the theme has.
//
// Drawing needs a Qt GUI application: the program's own when it has one (its platform must
// allow pictures off its GUI thread, as xcb and offscreen do), else one on the offscreen
// platform made at the first render and kept for the process's life. Qt's icon lookup is
// process-wide: renders of every QtIconRenderer take turns, and one with other folders than the
// last resets Qt's lookup.
class QtIconRenderer final : public IconRenderer {
 public:
  struct Folders {
    // Where themes are looked for, first first.
    std::vector<std::filesystem::path> themes;
    // Icons outside any theme ("pixmaps" folders).
    std::vector<std::filesystem::path> unthemed;
    // The user's configuration folder, where KDE and GTK keep the chosen theme.
    std::filesystem::path config;
    bool operator==(const Folders&) const = default;
  };

  // ~/.icons, $XDG_DATA_HOME/icons and each of $XDG_DATA_DIRS with "icons"; the same data
  // folders with "pixmaps"; $XDG_CONFIG_HOME (else ~/.config).
  static Folders standardFolders();

  QtIconRenderer() : QtIconRenderer(standardFolders()) {}
  explicit QtIconRenderer(Folders folders) : folders_(std::move(folders)) {}

  std::expected<Bytes, IconRenderError> renderPNG(const std::string& icon, int pixels) override;

  // The theme icons are looked up in first, as renders find it now.
  std::string themeName();

 private:
  Folders folders_;
};

// The icon theme a user chose in KDE's settings ("kdeglobals", [Icons] Theme) or GTK's
// ("gtk-3.0/settings.ini" or "gtk-4.0/settings.ini", gtk-icon-theme-name), read in that order
// from `config`; empty when none names one.
std::string chosenIconTheme(const std::filesystem::path& config);

}  // namespace tavrel
