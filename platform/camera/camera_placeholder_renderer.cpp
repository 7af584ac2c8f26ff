#include "platform/camera/camera_placeholder_renderer.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace tavrel {

namespace {

// Code points of UTF-8 text; a broken sequence reads as U+FFFD, so a peer's name cannot
// derail the drawing.
std::vector<char32_t> placeholderCodePoints(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    bool good = true;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) good = false;
      code = code << 6 | (next & 0x3F);
    }
    out.push_back(good ? code : 0xFFFD);
    i += good ? static_cast<std::size_t>(extra) + 1 : 1;
  }
  return out;
}

double cameraSegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double length = dx * dx + dy * dy;
  const double t = length > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / length, 0.0, 1.0) : 0.0;
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Distance from a point to the outline of a rounded rectangle.
double cameraRoundedRectDistance(double px, double py, double x, double y, double w, double h, double r) {
  const double cx = x + w / 2, cy = y + h / 2;
  const double qx = std::abs(px - cx) - (w / 2 - r), qy = std::abs(py - cy) - (h / 2 - r);
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  const double inside = std::min(std::max(qx, qy), 0.0);
  return std::abs(outside + inside - r);
}

}  // namespace

// One face per weight, found by fontconfig (which substitutes when the family is missing).
struct CameraPlaceholderRenderer::Fonts {
  FT_Library library = nullptr;
  std::map<int, FT_Face> faces;

  ~Fonts() {
    for (auto& [weight, face] : faces) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
  FT_Face face(double weight) {
    const int fcWeight = weight > 0.2 ? FC_WEIGHT_SEMIBOLD : FC_WEIGHT_REGULAR;
    if (const auto found = faces.find(fcWeight); found != faces.end()) return found->second;
    FT_Face face = nullptr;
    if (library || FT_Init_FreeType(&library) == 0) {
      FcPattern* pattern = FcPatternCreate();
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("Helvetica Neue"));
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
      FcPatternAddInteger(pattern, FC_WEIGHT, fcWeight);
      FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
      FcDefaultSubstitute(pattern);
      FcResult result = FcResultNoMatch;
      FcPattern* match = FcFontMatch(nullptr, pattern, &result);
      FcChar8* file = nullptr;
      int index = 0;
      if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        if (FT_New_Face(library, reinterpret_cast<const char*>(file), index, &face) != 0) face = nullptr;
      }
      if (match) FcPatternDestroy(match);
      FcPatternDestroy(pattern);
    }
    faces[fcWeight] = face;
    return face;
  }
};

CameraPlaceholderRenderer::CameraPlaceholderRenderer(std::string title)
    : title_(std::move(title)), fonts_(std::make_unique<Fonts>()) {}

CameraPlaceholderRenderer::~CameraPlaceholderRenderer() = default;

std::string CameraPlaceholderRenderer::key(int width, int height, const std::optional<std::string>& message) {
  return std::to_string(width) + "x" + std::to_string(height) + "|" +
         (message ? *message : std::string("\0silent", 7));
}

std::shared_ptr<const PixelBuffer> CameraPlaceholderRenderer::image(int width, int height,
                                                                   const std::optional<std::string>& message) {
  auto text = message;
  if (text && text->size() > maxMessageBytes) text->resize(maxMessageBytes);
  const auto wanted = key(width, height, text);
  if (cachedKey_ == wanted && cached_) return cached_;
  auto picture = draw(width, height, text);
  if (!picture) return nullptr;
  cached_ = std::move(picture);
  cachedKey_ = wanted;
  return cached_;
}

std::shared_ptr<PixelBuffer> CameraPlaceholderRenderer::draw(int width, int height,
                                                            const std::optional<std::string>& message) {
  auto picture = PixelBuffer::make(PixelFormat::i420, width, height);
  if (!picture) return nullptr;
  picture->fill(backgroundLuma, 128, 128);
  const double s = height / 720.0;
  if (message) {
    drawText(*picture, title_, 34 * s, 0.3, 0.54 * height, titleLuma);
    drawText(*picture, *message, 20 * s, 0.0, 0.44 * height, messageLuma);
    return picture;
  }
  // The crossed-out camera, in the picture's own coordinates: origin bottom left, y up.
  const double cx = width / 2.0, cy = height / 2.0;
  const double lw = std::max(6 * s, 2.0);
  const double u = 96 * s, v = 1.6 * u, bw = 0.68 * v, bh = 0.8 * u;
  const double bodyX = cx - v / 2, bodyY = cy - bh / 2, radius = 0.26 * bh;
  const double lensX = bodyX + bw + 0.06 * v;
  const double slash[4] = {cx - 0.6 * v, cy - 0.78 * bh, cx + 0.6 * v, cy + 0.78 * bh};
  const int top = std::max(0, static_cast<int>(std::floor(cy - 0.78 * bh - 2 * lw)));
  const int bottom = std::min(height - 1, static_cast<int>(std::ceil(cy + 0.78 * bh + 2 * lw)));
  const int left = std::max(0, static_cast<int>(std::floor(cx - 0.6 * v - 2 * lw)));
  const int right = std::min(width - 1, static_cast<int>(std::ceil(cx + 0.6 * v + 2 * lw)));
  for (int y = top; y <= bottom; ++y) {
    std::uint8_t* row = picture->plane(0) + static_cast<std::ptrdiff_t>(height - 1 - y) * picture->stride(0);
    for (int x = left; x <= right; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double toSlash = cameraSegmentDistance(px, py, slash[0], slash[1], slash[2], slash[3]);
      bool stroke = cameraRoundedRectDistance(px, py, bodyX, bodyY, bw, bh, radius) <= lw / 2 ||
                    cameraSegmentDistance(px, py, lensX, cy, cx + v / 2, cy + 0.42 * bh) <= lw / 2 ||
                    cameraSegmentDistance(px, py, cx + v / 2, cy + 0.42 * bh, cx + v / 2, cy - 0.42 * bh) <= lw / 2 ||
                    cameraSegmentDistance(px, py, cx + v / 2, cy - 0.42 * bh, lensX, cy) <= lw / 2;
      // The slash first cuts a gap in the background's colour, then is drawn over it.
      if (toSlash <= 1.3 * lw) stroke = false;
      if (toSlash <= lw / 2) stroke = true;
      if (stroke) row[x] = strokeLuma;
    }
  }
  return picture;
}

void CameraPlaceholderRenderer::drawText(PixelBuffer& picture, const std::string& text, double size, double weight,
                                         double baselineFromBottom, std::uint8_t luma) {
  FT_Face face = fonts_->face(weight);
  if (!face || size < 1) return;
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::lround(size))) != 0) return;
  const auto codes = placeholderCodePoints(text);
  long advance = 0;
  for (const char32_t code : codes) {
    if (FT_Load_Char(face, code, FT_LOAD_DEFAULT) == 0) advance += face->glyph->advance.x;
  }
  double penX = (picture.width() - advance / 64.0) / 2;
  const int baselineRow = picture.height() - static_cast<int>(std::lround(baselineFromBottom));
  for (const char32_t code : codes) {
    if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot glyph = face->glyph;
    const FT_Bitmap& bitmap = glyph->bitmap;
    const int originX = static_cast<int>(std::lround(penX)) + glyph->bitmap_left;
    const int originY = baselineRow - glyph->bitmap_top;
    for (unsigned int r = 0; r < bitmap.rows; ++r) {
      const int y = originY + static_cast<int>(r);
      if (y < 0 || y >= picture.height()) continue;
      std::uint8_t* row = picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.stride(0);
      for (unsigned int c = 0; c < bitmap.width; ++c) {
        const int x = originX + static_cast<int>(c);
        if (x < 0 || x >= picture.width()) continue;
        const int alpha = bitmap.buffer[static_cast<std::ptrdiff_t>(r) * bitmap.pitch + c];
        row[x] = static_cast<std::uint8_t>((row[x] * (255 - alpha) + luma * alpha) / 255);
      }
    }
    penX += glyph->advance.x / 64.0;
  }
}

}  // namespace tavrel
