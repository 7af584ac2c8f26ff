#include "platform/icons/sim/sim_icon_renderer.h"

#include "platform/imaging/png_image.h"

namespace tavrel {

namespace {
constexpr SimIconRenderer::Colour kBroken{0, 0, 0, 0};
}  // namespace

void SimIconRenderer::setIcon(const std::string& icon, Colour colour) {
  std::lock_guard lock(mutex_);
  icons_[icon] = colour;
}

void SimIconRenderer::setBroken(const std::string& icon) { setIcon(icon, kBroken); }

int SimIconRenderer::renders(const std::string& icon) const {
  std::lock_guard lock(mutex_);
  const auto found = renders_.find(icon);
  return found == renders_.end() ? 0 : found->second;
}

std::expected<Bytes, IconRenderError> SimIconRenderer::renderPNG(const std::string& icon, int pixels) {
  Colour colour;
  {
    std::lock_guard lock(mutex_);
    ++renders_[icon];
    const auto found = icons_.find(icon);
    if (found == icons_.end()) return std::unexpected(IconRenderError::notFound);
    colour = found->second;
  }
  if (colour == kBroken || pixels <= 0) return std::unexpected(IconRenderError::unreadable);
  RGBAPicture picture{pixels, pixels, {}};
  picture.rgba.reserve(static_cast<std::size_t>(pixels) * static_cast<std::size_t>(pixels) * 4);
  for (int i = 0; i < pixels * pixels; ++i) {
    picture.rgba.insert(picture.rgba.end(), {colour.red, colour.green, colour.blue, colour.alpha});
  }
  auto png = png_file::encode(picture);
  if (!png) return std::unexpected(IconRenderError::unreadable);
  return std::move(*png);
}

}  // namespace tavrel
