#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/icons/icon_renderer.h"

namespace tavrel {

// Icons that tests set, each one colour: drawn as a square of it, as PNG; the names asked for
// are counted.
class SimIconRenderer final : public IconRenderer {
 public:
  struct Colour {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
    bool operator==(const Colour&) const = default;
  };
  void setIcon(const std::string& icon, Colour colour);
  // An icon that is found but cannot be drawn.
  void setBroken(const std::string& icon);
  int renders(const std::string& icon) const;

  std::expected<Bytes, IconRenderError> renderPNG(const std::string& icon, int pixels) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Colour> icons_;
  std::map<std::string, int> renders_;
};

}  // namespace tavrel
