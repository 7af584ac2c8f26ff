#include "platform/cursor/linux/pipewire_cursor_receiver.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/pipewire/pipewire_node_reader.h"

namespace tavrel {

namespace {

constexpr int kMaxPicturesPerSecond = 30;

// A picture side no pointer reaches: anything larger is a lie about the block.
constexpr std::uint32_t kLargestCursorSide = 1024;

constexpr int cursorMetaSize(int side) {
  return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}

// Where each channel sits in a pixel of the formats a compositor may send, or none.
struct ChannelOrder {
  int r;
  int g;
  int b;
  int a;
};

std::optional<ChannelOrder> channelsOf(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
      return ChannelOrder{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_BGRA:
      return ChannelOrder{2, 1, 0, 3};
    case SPA_VIDEO_FORMAT_ARGB:
      return ChannelOrder{1, 2, 3, 0};
    case SPA_VIDEO_FORMAT_ABGR:
      return ChannelOrder{3, 2, 1, 0};
    default:
      return std::nullopt;
  }
}

std::uint8_t unpremultiply(std::uint8_t value, unsigned alpha) {
  return static_cast<std::uint8_t>(std::min(255U, (value * 255U + alpha / 2) / alpha));
}

// The compositor draws the pointer's texture premultiplied; CursorImage wants it straight.
CastCursorBitmap straightBitmap(const std::uint8_t* pixels, int stride, int width, int height, ChannelOrder order) {
  CastCursorBitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* out = bitmap.rgba.data();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x, out += 4) {
      const std::uint8_t* in = row + x * 4;
      const unsigned alpha = in[order.a];
      if (alpha == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      out[0] = unpremultiply(in[order.r], alpha);
      out[1] = unpremultiply(in[order.g], alpha);
      out[2] = unpremultiply(in[order.b], alpha);
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return bitmap;
}

}  // namespace

std::optional<CastCursorState> readCastCursorMeta(const void* meta, std::size_t size, int streamWidth,
                                                  int streamHeight) {
  if (!meta || size < sizeof(spa_meta_cursor)) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(meta);
  spa_meta_cursor cursor{};
  std::memcpy(&cursor, bytes, sizeof cursor);
  CastCursorState state;
  // Id 0: the pointer is not on this monitor.
  if (cursor.id == 0) return state;
  // The compositor also tells a monitor's cast where the pointer is when it has just left for
  // the next monitor (a place past the edge); there it is on that other monitor, not this one.
  const bool off = streamWidth > 0 && streamHeight > 0 &&
                   (cursor.position.x < 0 || cursor.position.y < 0 || cursor.position.x >= streamWidth ||
                    cursor.position.y >= streamHeight);
  state.inside = !off;
  if (!off) {
    state.x = cursor.position.x;
    state.y = cursor.position.y;
    state.streamWidth = streamWidth;
    state.streamHeight = streamHeight;
  }
  // Offset 0: the picture is the one sent before.
  if (cursor.bitmap_offset == 0) return state;
  if (cursor.bitmap_offset < sizeof(spa_meta_cursor) || cursor.bitmap_offset > size ||
      size - cursor.bitmap_offset < sizeof(spa_meta_bitmap)) {
    return std::nullopt;
  }
  spa_meta_bitmap header{};
  std::memcpy(&header, bytes + cursor.bitmap_offset, sizeof header);
  state.hotX = cursor.hotspot.x;
  state.hotY = cursor.hotspot.y;
  // No pixels, or a picture of no size: the compositor draws no pointer. (For a pointer
  // without a picture the compositor zeroes the whole header, format included.)
  if (header.format == 0 || header.offset == 0 || header.size.width == 0 || header.size.height == 0) {
    state.bitmap = CastCursorBitmap{};
    return state;
  }
  const auto order = channelsOf(header.format);
  if (!order || header.size.width > kLargestCursorSide || header.size.height > kLargestCursorSide ||
      header.offset < sizeof(spa_meta_bitmap)) {
    return std::nullopt;
  }
  const std::uint64_t width = header.size.width;
  const std::uint64_t height = header.size.height;
  const std::uint64_t stride = header.stride > 0 ? static_cast<std::uint64_t>(header.stride) : width * 4;
  const std::uint64_t start = std::uint64_t{cursor.bitmap_offset} + header.offset;
  if (stride < width * 4 || start > size || size - start < stride * (height - 1) + width * 4) return std::nullopt;
  state.bitmap = straightBitmap(bytes + start, static_cast<int>(stride), static_cast<int>(width),
                                static_cast<int>(height), *order);
  return state;
}

// Everything but open() is touched with the loop locked.
struct PipeWireCursorReceiver::Connection : PipeWireNodeReader {
  Callbacks callbacks;
  int streamWidth = 0;
  int streamHeight = 0;

  ~Connection() override { stopLoop(); }

  void onEnded(Ending /*ending*/) override {
    if (callbacks.onEnded) callbacks.onEnded();
  }

  void onProcess() override {
    // Every buffer goes back at once: the producer writes the pointer only into a free one.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
      std::optional<CastCursorState> state;
      if (spa_meta* meta = spa_buffer_find_meta(buffer->buffer, SPA_META_Cursor); meta && meta->data) {
        state = readCastCursorMeta(meta->data, meta->size, streamWidth, streamHeight);
      }
      pw_stream_queue_buffer(stream, buffer);
      if (state && !ended && callbacks.onCursor) callbacks.onCursor(*state);
    }
  }

  void onFormat(const spa_pod* param) override {
    spa_video_info_raw info{};
    if (!param || spa_format_video_raw_parse(param, &info) < 0) return;
    streamWidth = static_cast<int>(info.size.width);
    streamHeight = static_cast<int>(info.size.height);
  }
};

PipeWireCursorReceiver::PipeWireCursorReceiver(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

PipeWireCursorReceiver::~PipeWireCursorReceiver() {
  PipeWireLoopLock lock(connection_->loop);
  connection_->ended = true;
  connection_->callbacks = {};
}

std::expected<std::unique_ptr<PipeWireCursorReceiver>, std::string> PipeWireCursorReceiver::connect(
    const std::string& remote, std::uint32_t node, Callbacks callbacks, double timeoutSeconds) {
  auto connection = std::make_unique<Connection>();
  // Told from the first buffer on: the pointer's picture comes once, with the first buffer
  // that finds the pointer on the monitor, and not again until it changes.
  connection->callbacks = std::move(callbacks);

  // Any size (the compositor's monitor decides it); pictures in memory.
  spa_rectangle smallest{1, 1};
  spa_rectangle usual{1920, 1080};
  spa_rectangle largest{16384, 16384};
  // At most 30 pictures a second: the producer fills half as many, and a buffer comes at most
  // every 33 ms. The producer replaces a buffer the reader has not taken yet with a newer one,
  // and the pointer's picture, sent once per change, goes with the one replaced: the longer
  // the gap, the rarer that is.
  spa_fraction none{0, 1};
  spa_fraction one{1, 1};
  spa_fraction mostRate{kMaxPicturesPerSecond, 1};
  spa_fraction most{1000, 1};
  std::uint8_t podBytes[2048];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
  // Few buffers in memory (the producer still fills their pictures; we never map them), and
  // room for the pointer's metadata with its picture. Asked for up front: asking once the
  // format is known would renegotiate the buffers, and the first buffer, the one with the
  // pointer's picture, could be lost with the old ones.
  const spa_pod* params[3] = {
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
          SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
          SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(kMaxBitmapSide), cursorMetaSize(1),
                                   cursorMetaSize(static_cast<int>(kLargestCursorSide))))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&none, &none, &most), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&mostRate, &one, &mostRate)))};
  // No mapped buffers: the pictures are never looked at (the metadata is mapped regardless).
  const PipeWireNodeReader::Stream names{.loopName = "tavrel-cursor",
                                         .nodeName = "tavrel-cursor",
                                         .description = "Tavrel pointer",
                                         .subject = "The screen cast's buffers",
                                         .mapBuffers = false};
  if (auto failed = connection->connect(remote, node, names, params, 3, timeoutSeconds)) {
    return std::unexpected(failed->text);
  }
  return std::unique_ptr<PipeWireCursorReceiver>(new PipeWireCursorReceiver(std::move(connection)));
}

}  // namespace tavrel
