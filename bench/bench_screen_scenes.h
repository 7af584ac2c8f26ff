#pragma once

// Screen-content pictures at 1920 x 1080 for the encoder benchmarks, made the way the capture
// makes them (BGRX converted to video-range BT.709 I420 by the capture's own converter):
//   - text: a desktop of text windows, one window dragged across it a few pixels a frame while
//     a line of text is typed;
//   - scroll: the text scrolling under the wheel, 12 pixels a frame (720 a second at 60);
//   - video: a 854 x 480 video playing in a window on the still desktop;
//   - whole: the whole screen a new flat colour every frame with a white band moving across it
//     (what the live host benchmark paints for its frame rate);
//   - flip: a different page of text filling the screen every frame (switching between
//     applications as fast as the frame rate, the dearest change there is).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_text_desktop.h"
#include "platform/capture/linux/bgrx_to_yuv420.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel::bench {

inline constexpr int kSceneWidth = 1920;
inline constexpr int kSceneHeight = 1080;

enum class Scene { text, scroll, video, whole, flip };
inline constexpr Scene kScenes[] = {Scene::text, Scene::scroll, Scene::video, Scene::whole, Scene::flip};

inline const char* sceneName(Scene scene) {
  switch (scene) {
    case Scene::text: return "text";
    case Scene::scroll: return "scroll";
    case Scene::video: return "video";
    case Scene::whole: return "whole";
    case Scene::flip: return "flip";
  }
  return "?";
}

// Frame `frame` of `scene` in BGRX (0x00RRGGBB a pixel), packed rows.
inline std::vector<std::uint32_t> sceneColours(Scene scene, int frame) {
  constexpr int w = kSceneWidth, h = kSceneHeight;
  static const std::vector<std::uint32_t> desktop = textDesktop(w, h);
  std::vector<std::uint32_t> px;
  switch (scene) {
    case Scene::text: {
      px = desktop;
      // A 700 x 500 window of other text, dragged diagonally.
      const int wx = 200 + (frame * 6) % 800, wy = 150 + (frame * 3) % 200;
      for (int y = wy; y < wy + 500; ++y) {
        for (int x = wx; x < wx + 700; ++x) {
          px[static_cast<std::size_t>(y) * w + x] =
              y < wy + 28 ? 0x3c78c8u : textDesktopPixel(x - wx + 960, y - wy + 300, 0);
        }
      }
      // A line typed one glyph a frame.
      for (int glyph = 0; glyph < std::min(frame, 150); ++glyph) {
        for (int y = 902; y < 913; ++y) {
          for (int x = 101 + glyph * 8; x < 107 + glyph * 8; ++x) {
            if ((glyph * 7 + x + y) % 3 == 0) px[static_cast<std::size_t>(y) * w + x] = 0x101010;
          }
        }
      }
      break;
    }
    case Scene::scroll:
      px.resize(static_cast<std::size_t>(w) * h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) px[static_cast<std::size_t>(y) * w + x] = textDesktopPixel(x, y, frame * 12);
      }
      break;
    case Scene::video: {
      px = desktop;
      constexpr int vx = 533, vy = 300, vw = 854, vh = 480;
      const double t = frame / 60.0;
      for (int y = 0; y < vh; ++y) {
        for (int x = 0; x < vw; ++x) {
          // Moving soft shapes with a little grain, as a film has.
          const double a = std::sin(x * 0.013 + t * 2.1) + std::sin(y * 0.021 - t * 1.7) + std::sin((x + y) * 0.007 + t * 0.9);
          const int grain = static_cast<int>((static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
                                              static_cast<unsigned>(frame) * 83492791u) >> 27) - 16;
          const int r = std::clamp(static_cast<int>(128 + 50 * a) + grain, 0, 255);
          const int g = std::clamp(static_cast<int>(100 + 40 * std::sin(a + t)) + grain, 0, 255);
          const int b = std::clamp(static_cast<int>(90 + 60 * std::cos(a * 1.3)) + grain, 0, 255);
          px[static_cast<std::size_t>(vy + y) * w + vx + x] = static_cast<std::uint32_t>(r << 16 | g << 8 | b);
        }
      }
      break;
    }
    case Scene::whole: {
      px.assign(static_cast<std::size_t>(w) * h, static_cast<std::uint32_t>(frame * 0x010203) & 0xffffff);
      const int band = (frame * 16) % w;
      for (int y = 0; y < h; ++y) {
        for (int x = band; x < std::min(w, band + 64); ++x) px[static_cast<std::size_t>(y) * w + x] = 0xffffff;
      }
      break;
    }
    case Scene::flip:
      px.resize(static_cast<std::size_t>(w) * h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          px[static_cast<std::size_t>(y) * w + x] = textDesktopPixel(x, y, (frame % 2) * 4000 + (frame / 2) * 1072);
        }
      }
      break;
  }
  return px;
}

// The same as the capture delivers it to an x265 session: I420.
inline std::shared_ptr<PixelBuffer> scenePicture(Scene scene, int frame) {
  const auto colours = sceneColours(scene, frame);
  auto picture = PixelBuffer::make(PixelFormat::i420, kSceneWidth, kSceneHeight);
  if (picture) {
    convertBgrxToYuv420(reinterpret_cast<const std::uint8_t*>(colours.data()), kSceneWidth * 4, kSceneWidth,
                        kSceneHeight, *picture);
  }
  return picture;
}

// Luma SSIM of `decoded` (a picture's plane with its stride) against `source`, over 8 x 8
// windows every 4 pixels; 1 is identical.
inline double lumaSsim(const std::uint8_t* decoded, int decodedStride, const PixelBuffer& source) {
  constexpr double c1 = 6.5025, c2 = 58.5225;  // (0.01 x 255)^2, (0.03 x 255)^2
  const std::uint8_t* original = source.plane(0);
  const int originalStride = source.stride(0);
  double sum = 0;
  int windows = 0;
  for (int y = 0; y + 8 <= source.height(); y += 4) {
    for (int x = 0; x + 8 <= source.width(); x += 4) {
      double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
      for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
          const double a = decoded[(y + j) * decodedStride + x + i];
          const double b = original[(y + j) * originalStride + x + i];
          ma += a;
          mb += b;
          va += a * a;
          vb += b * b;
          cov += a * b;
        }
      }
      ma /= 64;
      mb /= 64;
      va = va / 64 - ma * ma;
      vb = vb / 64 - mb * mb;
      cov = cov / 64 - ma * mb;
      sum += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++windows;
    }
  }
  return windows > 0 ? sum / windows : 1.0;
}

inline double lumaPsnr(const std::uint8_t* decoded, int decodedStride, const PixelBuffer& source) {
  double squared = 0;
  for (int y = 0; y < source.height(); ++y) {
    for (int x = 0; x < source.width(); ++x) {
      const double d = double(decoded[y * decodedStride + x]) - source.plane(0)[y * source.stride(0) + x];
      squared += d * d;
    }
  }
  const double mse = squared / (double(source.width()) * source.height());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace tavrel::bench
