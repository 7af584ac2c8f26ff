#include "platform/display/linux/virtual_monitor_consumer.h"

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <chrono>

#include "platform/pipewire/pipewire_loop.h"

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
struct VirtualMonitorConsumer::Connection : PipeWireLoop {
  std::uint32_t node = 0;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  DisplayPixelSize agreed;
  std::function<void()> onEnded;
  bool streaming = false;
  bool ended = false;

  ~Connection() override {
    stopLoop();
    if (stream) {
      spa_hook_remove(&listener);
      pw_stream_destroy(stream);
    }
  }

  void end() {
    if (ended) return;
    ended = true;
    pw_thread_loop_signal(loop, false);
    if (onEnded) onEnded();
  }

  void discard() {
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) pw_stream_queue_buffer(stream, buffer);
  }

  void negotiated(const spa_pod* param) {
    spa_video_info_raw info{};
    if (!param || spa_format_video_raw_parse(param, &info) < 0) return;
    agreed = {static_cast<int>(info.size.width), static_cast<int>(info.size.height)};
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

 protected:
  void onBroken(const std::string& /*why*/) override { end(); }
};

namespace {

using Connection = VirtualMonitorConsumer::Connection;

void consumerGlobalRemove(void* data, std::uint32_t id) {
  auto* connection = static_cast<Connection*>(data);
  if (id == connection->node) connection->end();
}

const pw_registry_events kConsumerRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = consumerGlobalRemove;
  return events;
}();

void consumerState(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* /*error*/) {
  auto* connection = static_cast<Connection*>(data);
  if (state == PW_STREAM_STATE_STREAMING) connection->streaming = true;
  if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && connection->streaming)) {
    connection->end();
  }
  pw_thread_loop_signal(connection->loop, false);
}

void consumerParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  if (id == SPA_PARAM_Format) static_cast<Connection*>(data)->negotiated(param);
}

void consumerProcess(void* data) { static_cast<Connection*>(data)->discard(); }

const pw_stream_events kConsumerStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = consumerState;
  events.param_changed = consumerParamChanged;
  events.process = consumerProcess;
  return events;
}();

}  // namespace

VirtualMonitorConsumer::VirtualMonitorConsumer(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

VirtualMonitorConsumer::~VirtualMonitorConsumer() {
  // Nothing is called back once the owner lets go.
  PipeWireLoopLock lock(connection_->loop);
  connection_->onEnded = nullptr;
}

std::expected<std::unique_ptr<VirtualMonitorConsumer>, std::string> VirtualMonitorConsumer::connect(
    const std::string& remote, std::uint32_t node, DisplayPixelSize size, std::function<void()> onEnded,
    double timeoutSeconds) {
  if (size.width < 1 || size.height < 1) return std::unexpected("The size is empty.");
  auto connection = std::make_unique<Connection>();
  connection->node = node;
  if (auto failed = connection->open("tavrel-vmonitor", remote, kConsumerRegistryEvents, connection.get())) {
    return std::unexpected(*failed);
  }
  PipeWireLoopLock lock(connection->loop);
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                        PW_KEY_NODE_NAME, "tavrel-virtual-monitor", PW_KEY_APP_NAME, "Tavrel",
                        // Only the cast: when it ends, the session manager must not move this
                        // stream to another source (a camera).
                        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  connection->stream = pw_stream_new(connection->core, "Tavrel virtual monitor", props);
  if (!connection->stream) return std::unexpected("PipeWire made no stream.");
  pw_stream_add_listener(connection->stream, &connection->listener, &kConsumerStreamEvents, connection.get());
  std::uint8_t podBytes[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
  const spa_pod* params[1] = {formatFor(builder, size)};
  if (pw_stream_connect(connection->stream, PW_DIRECTION_INPUT, node,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                        1) < 0) {
    return std::unexpected("PipeWire refused to connect the stream.");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (!connection->streaming && !connection->ended && !connection->broken) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::unexpected("The virtual monitor's stream did not start in time.");
    pw_thread_loop_timed_wait(connection->loop, std::max(1, static_cast<int>(left + 0.999)));
  }
  if (!connection->streaming || connection->ended || connection->broken) {
    return std::unexpected("The virtual monitor's stream failed.");
  }
  connection->onEnded = std::move(onEnded);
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
