#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/byte_buffer.h"

namespace tavrel {

enum class IconRenderError : std::uint8_t {
  notFound,     // no theme has an icon of that name, or no file is at that path
  unreadable,   // found, but its file could not be read or drawn
  unavailable,  // this machine has nothing to draw icons with
};

// Draws an application's icon as the desktop shows it: a name is looked up in the user's icon
// theme and the themes it inherits (then among the unthemed icons); an absolute path names the
// file itself. The picture is scaled to `pixels` square, its shape kept and centred, and
// written as a PNG with transparency.
//
// Reads files and draws: slow, never on the main actor. Safe from any thread; calls may be
// made one at a time.
class IconRenderer {
 public:
  virtual ~IconRenderer() = default;
  virtual std::expected<Bytes, IconRenderError> renderPNG(const std::string& icon, int pixels) = 0;
};

enum class IconRendererKind : std::uint8_t { simulated, desktop };

// simulated: a SimIconRenderer with no icons. desktop: the icon themes of the XDG data folders
// and the user's theme choice, drawn with Qt (SVG icons through Qt SVG).
std::shared_ptr<IconRenderer> makeIconRenderer(IconRendererKind kind);

}  // namespace tavrel
