#include "platform/display/linux/virtual_monitor_consumer.h"

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <chrono>

#include "platform/pipewire/pipewire_node_reader.h"
#include "platform/pipewire/pipewire_video_format.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

namespace {

// The rate asked of the producer. The compositor makes it the virtual monitor's refresh rate
// (a 5 Hz offer gives a "1170x2532@5.000" mode), which everything on the monitor is then drawn
// and captured at, so it is a monitor's usual one; the cost is a copy per changed picture.
constexpr int kConsumerFramesPerSecond = 60;

// The format offer for exactly `size` in the builder's memory.
const spa_pod* formatFor(spa_pod_builder& builder, DisplayPixelSize size) {
  spa_rectangle only{static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)};
  spa_fraction variable{0, 1};
  spa_fraction rate{kConsumerFramesPerSecond, 1};
  spa_fraction least{1, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&only), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &least, &rate)));
}

}  // namespace

// Everything but open() is touched with the loop locked.
struct VirtualMonitorConsumer::Connection : PipeWireNodeReader {
  DisplayPixelSize agreed;
  std::function<void()> tellEnded;

  ~Connection() override { stopReading(); }

  void onEnded(Ending /*ending*/) override {
    if (tellEnded) tellEnded();
  }

  // The pictures are not looked at: each goes back at once.
  void onProcess() override {
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) pw_stream_queue_buffer(stream, buffer);
  }

  void onFormat(const spa_pod* param) override {
    const auto format = PipeWireVideoFormat::read(param, PixelBuffer::kMaxSide);
    if (!format) return;
    agreed = {format->width, format->height};
    const int stride = agreed.width * 4;
    const int bytes = stride * agreed.height;
    std::uint8_t podBytes[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(2, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_CHOICE_RANGE_Int(bytes, bytes, INT32_MAX), SPA_PARAM_BUFFERS_stride,
        SPA_POD_CHOICE_RANGE_Int(stride, stride, INT32_MAX), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
    pw_stream_update_params(stream, params, 1);
    pw_thread_loop_signal(loop, false);
  }
};

VirtualMonitorConsumer::VirtualMonitorConsumer(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

VirtualMonitorConsumer::~VirtualMonitorConsumer() {
  // Nothing is called back once the owner lets go.
  PipeWireLoopLock lock(connection_->loop);
  connection_->tellEnded = nullptr;
}

std::expected<std::unique_ptr<VirtualMonitorConsumer>, std::string> VirtualMonitorConsumer::connect(
    const std::string& remote, std::uint32_t node, DisplayPixelSize size, std::function<void()> onEnded,
    double timeoutSeconds) {
  if (size.width < 1 || size.height < 1) return std::unexpected("The size is empty.");
  auto connection = std::make_unique<Connection>();
  std::uint8_t podBytes[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
  const spa_pod* params[1] = {formatFor(builder, size)};
  const PipeWireNodeReader::Stream names{.loopName = "tavrel-vmonitor",
                                         .nodeName = "tavrel-virtual-monitor",
                                         .description = "Tavrel virtual monitor",
                                         .subject = "The virtual monitor's stream"};
  if (auto failed = connection->connect(remote, node, names, params, 1, timeoutSeconds)) {
    return std::unexpected(failed->text);
  }
  // Told only from here on: a failure before is this call's answer.
  PipeWireLoopLock lock(connection->loop);
  if (connection->ended || connection->broken) return std::unexpected("The virtual monitor's stream failed.");
  connection->tellEnded = std::move(onEnded);
  return std::unique_ptr<VirtualMonitorConsumer>(new VirtualMonitorConsumer(std::move(connection)));
}

bool VirtualMonitorConsumer::resize(DisplayPixelSize size) {
  if (size.width < 1 || size.height < 1) return false;
  PipeWireLoopLock lock(connection_->loop);
  if (connection_->ended || connection_->broken) return false;
  std::uint8_t podBytes[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
  const spa_pod* params[1] = {formatFor(builder, size)};
  return pw_stream_update_params(connection_->stream, params, 1) >= 0;
}

DisplayPixelSize VirtualMonitorConsumer::negotiated() const {
  PipeWireLoopLock lock(connection_->loop);
  return connection_->agreed;
}

bool VirtualMonitorConsumer::ended() const {
  PipeWireLoopLock lock(connection_->loop);
  return connection_->ended || connection_->broken.has_value();
}

}  // namespace tavrel
