// What a PipeWire peer (a compositor's screen cast, another program's camera) agrees a video
// stream on and then sends in it: a Format param, either raw bytes (any pod whose outer size
// fits, as the protocol delivers it) or a Format object scripted from the bytes (the keys read,
// values of the right type, near misses, choices, other types), then a camera picture block
// laid out as the format says. The format read has a size within the limit, and a picture
// converted from the block has the size of the format, and a damaged area the producer names
// lies inside the picture.

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/camera/camera_block_picture.h"
#include "platform/pipewire/pipewire_video_format.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  std::uint32_t word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | next();
    return v;
  }
  // Small numbers mostly, as sizes are; now and then any.
  std::uint32_t side() {
    const std::uint8_t pick = next();
    if (pick < 0xe0) return pick * 16u + next() % 16;
    return word();
  }
};

const std::uint32_t kKeys[] = {SPA_FORMAT_mediaType,      SPA_FORMAT_mediaSubtype, SPA_FORMAT_VIDEO_format,
                               SPA_FORMAT_VIDEO_size,     SPA_FORMAT_VIDEO_framerate, SPA_FORMAT_VIDEO_maxFramerate,
                               SPA_FORMAT_VIDEO_modifier, SPA_FORMAT_VIDEO_colorMatrix, 0x7777};
const std::uint32_t kIds[] = {SPA_MEDIA_TYPE_video,    SPA_MEDIA_TYPE_audio,    SPA_MEDIA_SUBTYPE_raw,
                              SPA_MEDIA_SUBTYPE_h264,  SPA_VIDEO_FORMAT_BGRx,   SPA_VIDEO_FORMAT_BGRA,
                              SPA_VIDEO_FORMAT_I420,   SPA_VIDEO_FORMAT_YUY2,   SPA_VIDEO_FORMAT_RGBA, 0};

void addValue(spa_pod_builder& b, Input& in, int depth) {
  switch (in.next() % 10) {
    case 0:
    case 1:
      spa_pod_builder_id(&b, in.next() < 0xf0 ? kIds[in.next() % std::size(kIds)] : in.word());
      return;
    case 2:
    case 3:
      spa_pod_builder_rectangle(&b, in.side(), in.side());
      return;
    case 4:
      spa_pod_builder_fraction(&b, in.word(), in.word());
      return;
    case 5:
      spa_pod_builder_int(&b, static_cast<std::int32_t>(in.word()));
      return;
    case 6:
      spa_pod_builder_long(&b, (static_cast<std::int64_t>(in.word()) << 32) | in.word());
      return;
    case 7: {
      // A choice of values of one type, as a peer that did not fix its format sends.
      spa_pod_frame frame;
      const std::uint32_t kinds[] = {SPA_CHOICE_None, SPA_CHOICE_Range, SPA_CHOICE_Step, SPA_CHOICE_Enum,
                                     SPA_CHOICE_Flags, 9};
      spa_pod_builder_push_choice(&b, &frame, kinds[in.next() % std::size(kinds)], 0);
      const std::uint8_t type = in.next() % 3;
      for (std::size_t n = in.next() % 4; n > 0; --n) {
        if (type == 0) spa_pod_builder_rectangle(&b, in.side(), in.side());
        else if (type == 1) spa_pod_builder_id(&b, kIds[in.next() % std::size(kIds)]);
        else spa_pod_builder_int(&b, static_cast<std::int32_t>(in.word()));
      }
      spa_pod_builder_pop(&b, &frame);
      return;
    }
    case 8: {
      spa_pod_frame frame;
      spa_pod_builder_push_struct(&b, &frame);
      if (depth < 3) {
        for (std::size_t n = in.next() % 3; n > 0; --n) addValue(b, in, depth + 1);
      }
      spa_pod_builder_pop(&b, &frame);
      return;
    }
    default:
      spa_pod_builder_string(&b, "video/raw");
      return;
  }
}

// A Format object scripted from the bytes, or none when the builder ran out of room.
const spa_pod* scriptedFormat(spa_pod_builder& b, Input& in) {
  spa_pod_frame frame;
  spa_pod_builder_push_object(&b, &frame, in.next() < 0xf0 ? SPA_TYPE_OBJECT_Format : SPA_TYPE_OBJECT_ParamBuffers,
                              SPA_PARAM_Format);
  for (std::size_t n = in.next() % 9; n > 0; --n) {
    spa_pod_builder_prop(&b, kKeys[in.next() % std::size(kKeys)], 0);
    addValue(b, in, 0);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  Input in{data, size};
  const std::uint8_t mode = in.next();
  const int maxSide = (mode & 2) != 0 ? 4096 : PixelBuffer::kMaxSide;
  // Pods are 8-byte aligned wherever the library hands them over.
  std::vector<std::uint64_t> room(512);
  const spa_pod* param = nullptr;
  if ((mode & 1) != 0) {
    const std::size_t length = std::min<std::size_t>(in.next() * 8u, size - in.at);
    std::memcpy(room.data(), data + in.at, length);
    in.at += length;
    if (length >= sizeof(spa_pod)) {
      auto* pod = reinterpret_cast<spa_pod*>(room.data());
      pod->size = std::min<std::uint32_t>(pod->size, static_cast<std::uint32_t>(length - sizeof(spa_pod)));
      param = pod;
    }
  } else {
    spa_pod_builder b = SPA_POD_BUILDER_INIT(room.data(), static_cast<std::uint32_t>(room.size() * 8));
    param = scriptedFormat(b, in);
    // An overflowing builder leaves the pod cut short: none, as the library would not send it.
    if (b.state.offset > b.size) param = nullptr;
  }
  const auto format = PipeWireVideoFormat::read(param, maxSide);
  if (!format) return 0;
  check(format->width >= 1 && format->height >= 1 && format->width <= maxSide && format->height <= maxSide);
  // What the streams work out from the size fits an int.
  check(static_cast<std::int64_t>(format->width) * format->height * 4 <= INT32_MAX);

  // A damaged area of the picture, as the producer marks it.
  const auto x = static_cast<std::int32_t>(in.word());
  const auto y = static_cast<std::int32_t>(in.word());
  const std::uint32_t regionWidth = in.word();
  if (const auto area = format->clip(x, y, regionWidth, in.word())) {
    check(area->x >= 0 && area->y >= 0 && area->width > 0 && area->height > 0);
    check(area->x + area->width <= format->width && area->y + area->height <= format->height);
  }

  // A camera's block in the agreed format.
  const auto layout = (mode & 4) != 0 ? CameraBlockLayout::yuy2 : CameraBlockLayout::i420;
  const auto stride = static_cast<std::int32_t>(in.word());
  std::vector<std::uint8_t> block(data + in.at, data + size);
  const auto picture =
      cameraBlockPicture(layout, format->width, format->height, 4096, block.data(), block.size(), stride);
  if (picture) check(picture->width() == format->width && picture->height() == format->height);
  return 0;
}
