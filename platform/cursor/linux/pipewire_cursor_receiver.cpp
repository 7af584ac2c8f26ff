#include "platform/cursor/linux/pipewire_cursor_receiver.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/pipewire/pipewire_node_reader.h"
#include "platform/pipewire/pipewire_video_format.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

namespace {

constexpr int kMaxPicturesPerSecond = 30;

constexpr int cursorMetaSize(int side) {
  return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}

}  // namespace

// Everything but open() is touched with the loop locked.
struct PipeWireCursorReceiver::Connection : PipeWireNodeReader {
  Callbacks callbacks;
  int streamWidth = 0;
  int streamHeight = 0;

  ~Connection() override { stopReading(); }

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
    const auto agreed = PipeWireVideoFormat::read(param, PixelBuffer::kMaxSide);
    if (!agreed) return;
    streamWidth = agreed->width;
    streamHeight = agreed->height;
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
                                   cursorMetaSize(static_cast<int>(kLargestCastCursorSide))))),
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
