#pragma once

// Pictures of known colours and their HEVC frames, for the viewer's tests and the host's
// tests that drive the reference client (header only: not part of the library).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/thread_pool.h"
#include "core/media/h265_encoder.h"
#include "core/media/h265_encoder_test_support.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/video_backends.h"
#include "tools/tavrel-client/frame_decoder.h"

namespace tavrel::testing {

// A rectangle of one colour.
struct ColourPatch {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  Rgb colour;
};

// Paints patches into an NV12 or I420 picture (whichever the encoder's pool holds) in
// video-range BT.709, as the screen capture converts.
inline void paint(PixelBuffer& picture, const std::vector<ColourPatch>& patches) {
  const bool planar = picture.format() == PixelFormat::i420;
  for (const auto& patch : patches) {
    const double r = patch.colour.r, g = patch.colour.g, b = patch.colour.b;
    const auto clampByte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    const std::uint8_t luma = clampByte(16 + 0.182586 * r + 0.614231 * g + 0.062007 * b);
    const std::uint8_t cb = clampByte(128 - 0.100644 * r - 0.338572 * g + 0.439216 * b);
    const std::uint8_t cr = clampByte(128 + 0.439216 * r - 0.398942 * g - 0.040274 * b);
    for (int y = patch.y; y < patch.y + patch.height; ++y) {
      for (int x = patch.x; x < patch.x + patch.width; ++x) {
        picture.plane(0)[static_cast<std::size_t>(y) * picture.stride(0) + x] = luma;
        const std::size_t row = static_cast<std::size_t>(y / 2);
        if (planar) {
          picture.plane(1)[row * picture.stride(1) + x / 2] = cb;
          picture.plane(2)[row * picture.stride(2) + x / 2] = cr;
        } else {
          std::uint8_t* pair = picture.plane(1) + row * picture.stride(1) + (x / 2) * 2;
          pair[0] = cb;
          pair[1] = cr;
        }
      }
    }
  }
}

// Whether two colours agree within what a lossy encode leaves of a flat patch.
inline bool near(const Rgb& a, const Rgb& b, int tolerance = 12) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline ::testing::AssertionResult colourNear(const std::optional<Rgb>& got, const Rgb& want) {
  if (!got) return ::testing::AssertionFailure() << "no colour";
  if (near(*got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << int(got->r) << "," << int(got->g) << "," << int(got->b)
                                       << ") want (" << int(want.r) << "," << int(want.g) << "," << int(want.b) << ")";
}

// Encodes one picture per entry with the system's encoder on x265 at 60 frames a second;
// frames listed in `keyFrames` (and the first) are key frames.
inline std::vector<VideoFrameData> encodePictures(int width, int height,
                                                  const std::vector<std::vector<ColourPatch>>& pictures,
                                                  const std::set<int>& keyFrames = {}) {
  ThreadPool pool(2);
  EncoderOutputs outputs;
  auto encoder = H265Encoder::make(makeEncoderBackend(VideoBackendKind::real), pool);
  encoder->setCallbacks(outputs.callbacks());
  EXPECT_TRUE(encoder->configure(width, height, 1.0).has_value());
  encoder->start();
  const int count = static_cast<int>(pictures.size());
  for (int i = 0; i < count; ++i) {
    // Keep the window full but never past it, so that nothing is shed.
    EXPECT_TRUE(outputs.waitForFrames(static_cast<std::size_t>(std::max(0, i - H265Encoder::maxFramesInFlight + 1))));
    if (keyFrames.count(i)) {
      EXPECT_TRUE(outputs.waitForFrames(static_cast<std::size_t>(i)));
      encoder->requestKeyFrame();
    }
    auto buffer = encoder->checkoutBuffer();
    buffer->fill(16, 128, 128);
    paint(*buffer, pictures[static_cast<std::size_t>(i)]);
    encoder->encodeOwned(std::move(buffer), MediaTime::make(i * 10, 600), MediaTime::make(10, 600), 0, 0, width,
                         height);
  }
  EXPECT_TRUE(outputs.waitForFrames(static_cast<std::size_t>(count)));
  encoder->stop();
  encoder->pause();
  return outputs.frames;
}

}  // namespace tavrel::testing
