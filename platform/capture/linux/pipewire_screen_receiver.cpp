#include "platform/capture/linux/pipewire_screen_receiver.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/pipewire/pipewire_node_reader.h"
#include "platform/pipewire/pipewire_video_format.h"

namespace tavrel {

namespace {

// Damage areas a buffer may carry; a producer with more says the whole picture changed.
constexpr int kMaxScreenDamageAreas = 32;

}  // namespace

// Everything but open() is touched with the loop locked.
struct PipeWireScreenReceiver::Connection : PipeWireNodeReader {
  Callbacks callbacks;
  PipeWireVideoFormat format;
  bool formatKnown = false;
  // The newest picture's buffer, not yet given back to the producer.
  pw_buffer* latest = nullptr;

  ~Connection() override { stopReading(); }

  void onEnded(Ending ending) override {
    if (!callbacks.onEnded) return;
    switch (ending) {
      case Ending::nodeGone:
        callbacks.onEnded(captureStreamError(kCaptureInterrupted, "The screen cast's stream went away."));
        return;
      case Ending::streamFailed:
        callbacks.onEnded(captureStreamError(streaming ? kCaptureInterrupted : kCaptureFailedToStart,
                                             "The screen cast's PipeWire stream failed."));
        return;
      case Ending::disconnected:
        callbacks.onEnded(captureStreamError(kCaptureInterrupted, "The screen cast's PipeWire stream was disconnected."));
        return;
      case Ending::serverGone:
        callbacks.onEnded(captureStreamError(kCaptureInterrupted, "The PipeWire server went away."));
        return;
    }
  }

  void onRemoveBuffer(pw_buffer* buffer) override {
    if (latest == buffer) latest = nullptr;
  }

  // The picture a buffer holds; none for a buffer without one (the producer sends those for
  // a pointer that moved alone, or marks a picture it could not finish).
  std::optional<ReceivedScreenFrame> pictureOf(pw_buffer* buffer) const {
    if (!formatKnown || !buffer || !buffer->buffer || buffer->buffer->n_datas < 1) return std::nullopt;
    const spa_data& block = buffer->buffer->datas[0];
    if (!block.data || !block.chunk || (block.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return std::nullopt;
    const int width = format.width;
    const int height = format.height;
    const int stride = block.chunk->stride > 0 ? block.chunk->stride : width * 4;
    const std::uint64_t offset = std::min(block.chunk->offset, block.maxsize);
    const std::uint64_t size = std::min<std::uint64_t>(block.chunk->size, block.maxsize - offset);
    const std::uint64_t needed = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height - 1) +
                                 static_cast<std::uint64_t>(width) * 4;
    if (stride < width * 4 || size < needed) return std::nullopt;
    ReceivedScreenFrame frame;
    frame.pixels = static_cast<const std::uint8_t*>(block.data) + offset;
    frame.stride = stride;
    frame.width = width;
    frame.height = height;
    // A compositor stamps its frames on the monotonic clock, in nanoseconds.
    if (const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header && header->pts > 0) {
      frame.producedAt = static_cast<double>(header->pts) * 1e-9;
    }
    return frame;
  }

  // The buffer's damage, clipped to the picture, added to `into`; `into` becomes none (unknown)
  // when the buffer has no damage of its own to tell.
  void addDamage(pw_buffer* buffer, std::optional<std::vector<PixelArea>>& into) const {
    if (!into) return;
    spa_meta* meta = spa_buffer_find_meta(buffer->buffer, SPA_META_VideoDamage);
    if (!meta) {
      into.reset();
      return;
    }
    spa_meta_region* region = nullptr;
    std::size_t count = 0;
    spa_meta_for_each(region, meta) {
      if (!spa_meta_region_is_valid(region)) break;
      if (++count > kMaxScreenDamageAreas) {
        into.reset();
        return;
      }
      const auto area = format.clip(region->region.position.x, region->region.position.y,
                                    region->region.size.width, region->region.size.height);
      if (area) into->push_back({area->x, area->y, area->width, area->height});
    }
  }

  void onProcess() override {
    // The newest of what waits, with the damage of those it passes over.
    std::optional<std::vector<PixelArea>> damage = std::vector<PixelArea>{};
    pw_buffer* newest = nullptr;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
      if (!pictureOf(buffer)) {
        pw_stream_queue_buffer(stream, buffer);
        continue;
      }
      addDamage(buffer, damage);
      if (newest) pw_stream_queue_buffer(stream, newest);
      newest = buffer;
    }
    if (!newest) return;
    if (latest) pw_stream_queue_buffer(stream, latest);
    latest = newest;
    if (ended || !callbacks.onFrame) return;
    auto frame = pictureOf(latest);
    frame->damage = std::move(damage);
    callbacks.onFrame(*frame);
  }

  void onFormat(const spa_pod* param) override {
    const auto agreed = PipeWireVideoFormat::read(param, PixelBuffer::kMaxSide);
    if (!agreed) {
      formatKnown = false;
      return;
    }
    format = *agreed;
    formatKnown = format.format == SPA_VIDEO_FORMAT_BGRx || format.format == SPA_VIDEO_FORMAT_BGRA;
    const int width = format.width;
    const int height = format.height;
    std::uint8_t podBytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
    const spa_pod* params[3] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_CHOICE_RANGE_Int(width * height * 4, width * height * 4, INT32_MAX), SPA_PARAM_BUFFERS_stride,
            SPA_POD_CHOICE_RANGE_Int(width * 4, width * 4, INT32_MAX), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kMaxScreenDamageAreas, sizeof(spa_meta_region),
                                     sizeof(spa_meta_region) * kMaxScreenDamageAreas)))};
    pw_stream_update_params(stream, params, 3);
  }

};

PipeWireScreenReceiver::PipeWireScreenReceiver(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

PipeWireScreenReceiver::~PipeWireScreenReceiver() {
  // Nothing is called back once the owner lets go.
  PipeWireLoopLock lock(connection_->loop);
  connection_->ended = true;
  connection_->callbacks = {};
}

std::expected<std::unique_ptr<PipeWireScreenReceiver>, CaptureError> PipeWireScreenReceiver::connect(
    const std::string& remote, std::uint32_t node, Callbacks callbacks, double timeoutSeconds) {
  return connectThrough(PipeWireWay{remote, -1}, node, std::move(callbacks), timeoutSeconds);
}

std::expected<std::unique_ptr<PipeWireScreenReceiver>, CaptureError> PipeWireScreenReceiver::connect(
    int fd, std::uint32_t node, Callbacks callbacks, double timeoutSeconds) {
  return connectThrough(PipeWireWay{{}, fd}, node, std::move(callbacks), timeoutSeconds);
}

std::expected<std::unique_ptr<PipeWireScreenReceiver>, CaptureError> PipeWireScreenReceiver::connectThrough(
    const PipeWireWay& way, std::uint32_t node, Callbacks callbacks, double timeoutSeconds) {
  auto connection = std::make_unique<Connection>();
  spa_rectangle smallest{1, 1};
  spa_rectangle usual{1920, 1080};
  spa_rectangle largest{PixelBuffer::kMaxSide, PixelBuffer::kMaxSide};
  spa_fraction none{0, 1};
  spa_fraction usualRate{60, 1};
  spa_fraction most{1000, 1};
  std::uint8_t podBytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&none, &none, &most), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&usualRate, &none, &most)))};
  const PipeWireNodeReader::Stream names{.loopName = "tavrel-screen",
                                         .nodeName = "tavrel-screen-capture",
                                         .description = "Tavrel screen capture",
                                         .subject = "The screen cast's pictures"};
  const auto failed = way.fd >= 0 ? connection->connect(way.fd, node, names, params, 1, timeoutSeconds)
                                  : connection->connect(way.remote, node, names, params, 1, timeoutSeconds);
  if (failed) {
    return std::unexpected(captureStreamError(failed->unreachable ? kCaptureInterrupted : kCaptureFailedToStart,
                                              failed->unreachable ? "The PipeWire server could not be reached."
                                                                  : failed->text));
  }
  // Told only from here on: a failure before is this call's answer. A picture that came
  // already is the owner's to take with withLatest().
  PipeWireLoopLock lock(connection->loop);
  if (connection->ended || connection->broken) {
    return std::unexpected(captureStreamError(kCaptureFailedToStart, "The screen cast's PipeWire stream failed."));
  }
  connection->callbacks = std::move(callbacks);
  return std::unique_ptr<PipeWireScreenReceiver>(new PipeWireScreenReceiver(std::move(connection)));
}

bool PipeWireScreenReceiver::withLatest(const std::function<void(const ReceivedScreenFrame&)>& use) {
  PipeWireLoopLock lock(connection_->loop);
  auto frame = connection_->pictureOf(connection_->latest);
  if (!frame) return false;
  use(*frame);
  return true;
}

}  // namespace tavrel
