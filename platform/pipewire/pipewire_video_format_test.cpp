#include "platform/pipewire/pipewire_video_format.h"

#include <gtest/gtest.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <optional>

namespace tavrel {
namespace {

// A Format param as a peer could agree it: a media type, a pixel format id and a size (none:
// left out).
struct FormatCase {
  const char* what;
  std::uint32_t mediaType;
  std::uint32_t pixelFormat;
  std::optional<spa_rectangle> size;
  std::optional<PipeWireVideoFormat> read;
};

TEST(PipeWireVideoFormatTest, ReadsRawVideoOfASizeWithinTheLimit) {
  const FormatCase cases[] = {
      {"a screen cast's format", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGRx, spa_rectangle{1920, 1080},
       PipeWireVideoFormat{SPA_VIDEO_FORMAT_BGRx, 1920, 1080}},
      {"the largest side", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_I420, spa_rectangle{4096, 1},
       PipeWireVideoFormat{SPA_VIDEO_FORMAT_I420, 4096, 1}},
      // An id of no pixel format the parser knows comes back as the number it is (once a
      // load of an invalid enum value).
      {"an unknown pixel format", SPA_MEDIA_TYPE_video, 0x9000004, spa_rectangle{640, 480},
       PipeWireVideoFormat{0x9000004, 640, 480}},
      {"a side over the limit", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGRx, spa_rectangle{4097, 16}, std::nullopt},
      {"a side that is no int", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGRx, spa_rectangle{0x80000000u, 16},
       std::nullopt},
      {"no pixels", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGRx, spa_rectangle{0, 1080}, std::nullopt},
      {"no size", SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGRx, std::nullopt, std::nullopt},
      {"sound", SPA_MEDIA_TYPE_audio, SPA_VIDEO_FORMAT_BGRx, spa_rectangle{640, 480}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::uint8_t bytes[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format);
    spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(c.mediaType), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(c.pixelFormat), 0);
    if (c.size) spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&*c.size), 0);
    const auto* param = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    EXPECT_EQ(PipeWireVideoFormat::read(param, 4096), c.read) << c.what;
  }
  EXPECT_EQ(PipeWireVideoFormat::read(nullptr, 4096), std::nullopt);
}

TEST(PipeWireVideoFormatTest, ClipsADamagedAreaToThePicture) {
  const PipeWireVideoFormat format{SPA_VIDEO_FORMAT_BGRx, 1920, 1080};
  const struct {
    std::int32_t x, y;
    std::uint32_t width, height;
    std::optional<PipeWireVideoFormat::Area> clipped;
  } cases[] = {
      {10, 20, 30, 40, PipeWireVideoFormat::Area{10, 20, 30, 40}},
      {-10, 1070, 30, 40, PipeWireVideoFormat::Area{0, 1070, 20, 10}},
      // A far edge beyond the int range (once an overflow where the area was turned into points).
      {2147483647, 0, 2, 2, std::nullopt},
      {1900, 1000, 0xffffffffu, 0xffffffffu, PipeWireVideoFormat::Area{1900, 1000, 20, 80}},
      {-2147483647 - 1, 0, 0xffffffffu, 1, PipeWireVideoFormat::Area{0, 0, 1920, 1}},
      {1920, 0, 5, 5, std::nullopt},
      {5, 5, 0, 5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format.clip(c.x, c.y, c.width, c.height), c.clipped) << c.x << "," << c.y;
}

}  // namespace
}  // namespace tavrel
