#include "platform/camera/linux/pipewire_camera_graph.h"

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/dict.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "platform/camera/camera_block_picture.h"
#include "platform/camera/virtual_camera_pictures.h"
#include "platform/pipewire/pipewire_loop.h"
#include "platform/pipewire/pipewire_video_format.h"

namespace tavrel {

namespace {

constexpr int kCameraMaxSide = 4096;

double cameraMonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

struct PipeWireVirtualCamera;
struct PipeWireCameraReader;

struct PipeWireCameraGraph::Connection : PipeWireLoop {
  struct GraphNode {
    std::string name;
    std::string mediaClass;
  };
  std::map<std::uint32_t, GraphNode> nodes;
  // Each link's output node.
  std::map<std::uint32_t, std::uint32_t> links;
  std::vector<PipeWireVirtualCamera*> cameras;
  std::vector<PipeWireCameraReader*> readers;

  // The loop's thread stops before the graph's lists go.
  ~Connection() override { stopLoop(); }
  void linksChanged();
  std::uint32_t linksFrom(std::uint32_t node) const {
    return static_cast<std::uint32_t>(std::ranges::count_if(links, [&](const auto& l) { return l.second == node; }));
  }

 protected:
  void onBroken(const std::string& why) override;
};

// Our camera's stream; everything but `pictures` is touched with the loop locked.
struct PipeWireVirtualCamera {
  PipeWireVirtualCamera(PipeWireCameraGraph::Connection* c, const VirtualCameraSpec& s)
      : connection(c), spec(s), pictures(s.description, s.defaultStatusMessage) {}
  PipeWireCameraGraph::Connection* connection;
  VirtualCameraSpec spec;
  VirtualCameraPictures pictures;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  bool streaming = false;
  VirtualCameraState state;
  std::string statusMessage = spec.defaultStatusMessage;
  std::function<void(const VirtualCameraState&)> observer;

  std::uint32_t nodeID() const { return stream ? pw_stream_get_node_id(stream) : SPA_ID_INVALID; }

  void publishProperties() {
    const std::string count = std::to_string(state.streamingClients);
    const std::string width = std::to_string(state.width);
    const std::string height = std::to_string(state.height);
    const spa_dict_item items[] = {
        {spec.streamingClientsKey.c_str(), count.c_str()},
        {spec.activeWidthKey.c_str(), width.c_str()},
        {spec.activeHeightKey.c_str(), height.c_str()},
        {spec.statusMessageKey.c_str(), statusMessage.c_str()},
    };
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    pw_stream_update_properties(stream, &dict);
  }

  // The number of consumers counts only while the stream runs: a link that is set up but
  // paused reads nothing.
  void refresh(std::optional<std::pair<int, int>> size = std::nullopt) {
    VirtualCameraState next = state;
    const std::uint32_t id = nodeID();
    next.streamingClients = streaming && id != SPA_ID_INVALID ? connection->linksFrom(id) : 0;
    if (size) std::tie(next.width, next.height) = *size;
    if (next == state) return;
    state = next;
    pictures.setStreamingClients(next.streamingClients);
    publishProperties();
    if (observer) observer(next);
  }

  void fill() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer) return;
    spa_buffer* spa = buffer->buffer;
    spa_data& block = spa->datas[0];
    const auto picture = pictures.pictureAt(cameraMonotonicSeconds(), state.width, state.height);
    const std::size_t lumaBytes = static_cast<std::size_t>(state.width) * static_cast<std::size_t>(state.height);
    const std::size_t needed = lumaBytes * 3 / 2;
    block.chunk->offset = 0;
    block.chunk->size = 0;
    block.chunk->stride = state.width;
    if (picture && block.data && block.maxsize >= needed && picture->image->width() == state.width &&
        picture->image->height() == state.height) {
      auto* out = static_cast<std::uint8_t*>(block.data);
      const PixelBuffer& image = *picture->image;
      for (int plane = 0; plane < 3; ++plane) {
        const int rows = image.planeHeight(plane);
        const int bytes = image.planeRowBytes(plane);
        for (int row = 0; row < rows; ++row) {
          std::memcpy(out, image.plane(plane) + static_cast<std::ptrdiff_t>(row) * image.stride(plane),
                      static_cast<std::size_t>(bytes));
          out += bytes;
        }
      }
      block.chunk->size = static_cast<std::uint32_t>(needed);
    }
    pw_stream_queue_buffer(stream, buffer);
  }
};

// An input stream reading another camera of the graph.
struct PipeWireCameraReader {
  PipeWireCameraGraph::Connection* connection = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  LocalCameraCallbacks callbacks;
  std::string name;
  // None until the stream has agreed on one.
  std::optional<PipeWireVideoFormat> format;
  bool streamed = false;
  bool ended = false;

  void end(const CameraGraphError& error) {
    if (ended) return;
    ended = true;
    if (callbacks.onEnded) callbacks.onEnded(error);
  }

  std::shared_ptr<PixelBuffer> convert(const std::uint8_t* data, std::size_t size, int stride) const {
    // Only what was offered is read: a producer may agree on something else.
    if (!format || (format->format != SPA_VIDEO_FORMAT_I420 && format->format != SPA_VIDEO_FORMAT_YUY2)) return nullptr;
    const auto layout = format->format == SPA_VIDEO_FORMAT_I420 ? CameraBlockLayout::i420 : CameraBlockLayout::yuy2;
    return cameraBlockPicture(layout, format->width, format->height, kCameraMaxSide, data, size, stride);
  }
};

namespace {

void cameraRegistryGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                          std::uint32_t /*version*/, const spa_dict* props) {
  auto* connection = static_cast<PipeWireCameraGraph::Connection*>(data);
  if (!props) return;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    connection->nodes[id] = {name ? name : "", mediaClass ? mediaClass : ""};
    // A publication may be waiting for its node to appear.
    pw_thread_loop_signal(connection->loop, false);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    if (!output) return;
    connection->links[id] = static_cast<std::uint32_t>(std::strtoul(output, nullptr, 10));
    connection->linksChanged();
  }
}

void cameraRegistryGlobalRemove(void* data, std::uint32_t id) {
  auto* connection = static_cast<PipeWireCameraGraph::Connection*>(data);
  connection->nodes.erase(id);
  if (connection->links.erase(id) > 0) connection->linksChanged();
}

const pw_registry_events kCameraRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = cameraRegistryGlobal;
  events.global_remove = cameraRegistryGlobalRemove;
  return events;
}();

void virtualCameraTick(void* data, std::uint64_t /*expirations*/) {
  auto* camera = static_cast<PipeWireVirtualCamera*>(data);
  if (camera->streaming) pw_stream_trigger_process(camera->stream);
}

void virtualCameraState(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* /*error*/) {
  auto* camera = static_cast<PipeWireVirtualCamera*>(data);
  camera->streaming = state == PW_STREAM_STATE_STREAMING;
  pw_loop* loop = pw_thread_loop_get_loop(camera->connection->loop);
  timespec first{0, 1}, every{0, 1'000'000'000L / 30};
  if (!camera->streaming) first = every = timespec{0, 0};
  pw_loop_update_timer(loop, camera->timer, &first, &every, false);
  camera->refresh();
}

void virtualCameraParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* camera = static_cast<PipeWireVirtualCamera*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  const auto agreed = PipeWireVideoFormat::read(param, kCameraMaxSide);
  if (!agreed) return;
  const int width = agreed->width, height = agreed->height;
  const bool declared = std::ranges::any_of(kVirtualCameraSizes, [&](const auto& s) {
    return s.first == width && s.second == height;
  });
  if (!declared) return;
  std::uint8_t podBytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(width * height * 3 / 2), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(width), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
  pw_stream_update_params(camera->stream, params, 1);
  camera->refresh(std::pair{width, height});
}

void virtualCameraProcess(void* data) { static_cast<PipeWireVirtualCamera*>(data)->fill(); }

const pw_stream_events kVirtualCameraEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = virtualCameraState;
  events.param_changed = virtualCameraParamChanged;
  events.process = virtualCameraProcess;
  return events;
}();

void cameraReaderState(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
  auto* reader = static_cast<PipeWireCameraReader*>(data);
  if (state == PW_STREAM_STATE_STREAMING) reader->streamed = true;
  if (state == PW_STREAM_STATE_ERROR) {
    reader->end({CameraGraphError::Kind::lost, error ? error : "stream error"});
  } else if (state == PW_STREAM_STATE_UNCONNECTED && reader->streamed) {
    reader->end({CameraGraphError::Kind::lost, "the camera was disconnected"});
  }
}

void cameraReaderParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* reader = static_cast<PipeWireCameraReader*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  reader->format = PipeWireVideoFormat::read(param, kCameraMaxSide);
}

void cameraReaderProcess(void* data) {
  auto* reader = static_cast<PipeWireCameraReader*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(reader->stream);
  if (!buffer) return;
  const spa_data& block = buffer->buffer->datas[0];
  if (!reader->ended && block.data && block.chunk && reader->callbacks.onPicture) {
    const std::uint32_t offset = std::min(block.chunk->offset, block.maxsize);
    const std::uint32_t size = std::min(block.chunk->size, block.maxsize - offset);
    if (auto picture = reader->convert(static_cast<const std::uint8_t*>(block.data) + offset, size,
                                       block.chunk->stride)) {
      reader->callbacks.onPicture(std::move(picture));
    }
  }
  pw_stream_queue_buffer(reader->stream, buffer);
}

const pw_stream_events kCameraReaderEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = cameraReaderState;
  events.param_changed = cameraReaderParamChanged;
  events.process = cameraReaderProcess;
  return events;
}();

class PipeWireVirtualCameraNode final : public VirtualCameraNode {
 public:
  PipeWireVirtualCameraNode(std::shared_ptr<PipeWireCameraGraph::Connection> connection,
                            std::unique_ptr<PipeWireVirtualCamera> camera)
      : connection_(std::move(connection)), camera_(std::move(camera)) {}
  ~PipeWireVirtualCameraNode() override {
    PipeWireLoopLock lock(connection_->loop);
    std::erase(connection_->cameras, camera_.get());
    pw_loop_destroy_source(pw_thread_loop_get_loop(connection_->loop), camera_->timer);
    spa_hook_remove(&camera_->listener);
    pw_stream_destroy(camera_->stream);
  }
  std::optional<std::uint32_t> deviceID() const override {
    PipeWireLoopLock lock(connection_->loop);
    const std::uint32_t id = camera_->nodeID();
    if (connection_->broken || id == SPA_ID_INVALID || !connection_->nodes.contains(id)) return std::nullopt;
    return id;
  }
  void present(std::shared_ptr<const PixelBuffer> picture) override {
    camera_->pictures.present(std::move(picture), cameraMonotonicSeconds());
  }
  void setStatusMessage(const std::string& message) override {
    camera_->pictures.setStatusMessage(message);
    PipeWireLoopLock lock(connection_->loop);
    camera_->statusMessage = message;
    if (!connection_->broken) camera_->publishProperties();
  }
  VirtualCameraState state() const override {
    PipeWireLoopLock lock(connection_->loop);
    return camera_->state;
  }
  void observe(std::function<void(const VirtualCameraState&)> observer) override {
    PipeWireLoopLock lock(connection_->loop);
    camera_->observer = std::move(observer);
  }

 private:
  std::shared_ptr<PipeWireCameraGraph::Connection> connection_;
  std::unique_ptr<PipeWireVirtualCamera> camera_;
};

class PipeWireLocalCameraFeed final : public LocalCameraFeed {
 public:
  PipeWireLocalCameraFeed(std::shared_ptr<PipeWireCameraGraph::Connection> connection,
                          std::unique_ptr<PipeWireCameraReader> reader)
      : connection_(std::move(connection)), reader_(std::move(reader)) {}
  ~PipeWireLocalCameraFeed() override {
    PipeWireLoopLock lock(connection_->loop);
    std::erase(connection_->readers, reader_.get());
    spa_hook_remove(&reader_->listener);
    pw_stream_destroy(reader_->stream);
  }
  std::string cameraName() const override { return reader_->name; }

 private:
  std::shared_ptr<PipeWireCameraGraph::Connection> connection_;
  std::unique_ptr<PipeWireCameraReader> reader_;
};

}  // namespace

void PipeWireCameraGraph::Connection::onBroken(const std::string& why) {
  const auto live = readers;
  for (auto* reader : live) reader->end({CameraGraphError::Kind::lost, why});
  links.clear();
  linksChanged();
}

void PipeWireCameraGraph::Connection::linksChanged() {
  const auto live = cameras;
  for (auto* camera : live) camera->refresh();
}

PipeWireCameraGraph::PipeWireCameraGraph(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

PipeWireCameraGraph::~PipeWireCameraGraph() = default;

std::expected<std::shared_ptr<CameraGraph>, CameraGraphError> PipeWireCameraGraph::connect(const std::string& remote) {
  auto connection = std::make_shared<Connection>();
  if (auto failed = connection->open("tavrel-camera", remote, kCameraRegistryEvents, connection.get())) {
    return std::unexpected(CameraGraphError{CameraGraphError::Kind::unreachable, std::move(*failed)});
  }
  PipeWireLoopLock lock(connection->loop);
  if (!connection->roundTrip()) {
    return std::unexpected(CameraGraphError{CameraGraphError::Kind::unreachable, "PipeWire did not answer"});
  }
  return std::shared_ptr<CameraGraph>(new PipeWireCameraGraph(std::move(connection)));
}

std::expected<void, CameraGraphError> PipeWireCameraGraph::checkAccess() {
  PipeWireLoopLock lock(connection_->loop);
  if (connection_->broken) return std::unexpected(CameraGraphError{CameraGraphError::Kind::lost, *connection_->broken});
  if (!connection_->roundTrip()) {
    return std::unexpected(CameraGraphError{CameraGraphError::Kind::unreachable, "PipeWire did not answer"});
  }
  return {};
}

std::expected<std::unique_ptr<VirtualCameraNode>, CameraGraphError> PipeWireCameraGraph::publishVirtualCamera(
    const VirtualCameraSpec& spec) {
  PipeWireLoopLock lock(connection_->loop);
  if (connection_->broken) return std::unexpected(CameraGraphError{CameraGraphError::Kind::lost, *connection_->broken});
  auto camera = std::make_unique<PipeWireVirtualCamera>(connection_.get(), spec);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS,
      "Video/Source", PW_KEY_NODE_NAME, spec.nodeName.c_str(), PW_KEY_NODE_DESCRIPTION, spec.description.c_str(),
      PW_KEY_NODE_NICK, spec.description.c_str(), PW_KEY_APP_NAME, "Tavrel", nullptr);
  pw_properties_set(props, spec.streamingClientsKey.c_str(), "0");
  pw_properties_set(props, spec.activeWidthKey.c_str(), std::to_string(kVirtualCameraSizes[0].first).c_str());
  pw_properties_set(props, spec.activeHeightKey.c_str(), std::to_string(kVirtualCameraSizes[0].second).c_str());
  pw_properties_set(props, spec.statusMessageKey.c_str(), spec.defaultStatusMessage.c_str());
  camera->stream = pw_stream_new(connection_->core, spec.description.c_str(), props);
  if (!camera->stream) return std::unexpected(CameraGraphError{CameraGraphError::Kind::refused, std::strerror(errno)});
  pw_stream_add_listener(camera->stream, &camera->listener, &kVirtualCameraEvents, camera.get());
  camera->timer = pw_loop_add_timer(pw_thread_loop_get_loop(connection_->loop), virtualCameraTick, camera.get());

  spa_rectangle first{static_cast<std::uint32_t>(kVirtualCameraSizes[0].first),
                      static_cast<std::uint32_t>(kVirtualCameraSizes[0].second)};
  spa_rectangle second{static_cast<std::uint32_t>(kVirtualCameraSizes[1].first),
                       static_cast<std::uint32_t>(kVirtualCameraSizes[1].second)};
  spa_fraction rate{30, 1};
  std::uint8_t podBytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
  // The pictures (decoded camera frames and the placeholders alike) are BT.601 in video range;
  // said in the format, since a reader that is not told takes an HD picture for BT.709 and
  // shows red as orange-red and green too dark.
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_I420), SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_ENUM_Rectangle(3, &first, &first, &second),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_colorMatrix,
      SPA_POD_Id(SPA_VIDEO_COLOR_MATRIX_BT601), SPA_FORMAT_VIDEO_colorRange, SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235)))};
  const int connected = pw_stream_connect(
      camera->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  const auto undo = [&] {
    pw_loop_destroy_source(pw_thread_loop_get_loop(connection_->loop), camera->timer);
    spa_hook_remove(&camera->listener);
    pw_stream_destroy(camera->stream);
  };
  if (connected < 0) {
    undo();
    return std::unexpected(CameraGraphError{CameraGraphError::Kind::refused, std::strerror(-connected)});
  }
  connection_->cameras.push_back(camera.get());
  // Published once the server knows the node: its number and its global are there. The node
  // is made in a few exchanges, so a bounded number of round trips waits for it.
  const auto known = [&] {
    const std::uint32_t id = camera->nodeID();
    return id != SPA_ID_INVALID && connection_->nodes.contains(id);
  };
  for (int trip = 0; trip < 10 && !known() && connection_->roundTrip(); ++trip) {
    if (!known()) pw_thread_loop_timed_wait(connection_->loop, 1);
  }
  if (!known()) {
    std::erase(connection_->cameras, camera.get());
    undo();
    return std::unexpected(CameraGraphError{CameraGraphError::Kind::refused, "the camera node was not made"});
  }
  return std::make_unique<PipeWireVirtualCameraNode>(connection_, std::move(camera));
}

std::expected<std::unique_ptr<LocalCameraFeed>, CameraGraphError> PipeWireCameraGraph::openLocalCamera(
    const std::string& excludedNodeName, LocalCameraCallbacks callbacks) {
  PipeWireLoopLock lock(connection_->loop);
  if (connection_->broken) return std::unexpected(CameraGraphError{CameraGraphError::Kind::lost, *connection_->broken});
  (void)connection_->roundTrip();
  const auto found = std::ranges::find_if(connection_->nodes, [&](const auto& entry) {
    return entry.second.mediaClass == "Video/Source" && entry.second.name != excludedNodeName;
  });
  if (found == connection_->nodes.end()) {
    return std::unexpected(CameraGraphError{CameraGraphError::Kind::noCamera, "no Video/Source node"});
  }
  auto reader = std::make_unique<PipeWireCameraReader>();
  reader->connection = connection_.get();
  reader->callbacks = std::move(callbacks);
  reader->name = found->second.name;
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                        PW_KEY_NODE_NAME, "tavrel-camera-reader", PW_KEY_APP_NAME, "Tavrel", PW_KEY_TARGET_OBJECT,
                        reader->name.c_str(), nullptr);
  reader->stream = pw_stream_new(connection_->core, "Tavrel camera reader", props);
  if (!reader->stream) return std::unexpected(CameraGraphError{CameraGraphError::Kind::refused, std::strerror(errno)});
  pw_stream_add_listener(reader->stream, &reader->listener, &kCameraReaderEvents, reader.get());
  spa_rectangle smallest{2, 2}, usual{1280, 720}, largest{kCameraMaxSide, kCameraMaxSide};
  spa_fraction none{0, 1}, usualRate{30, 1}, most{1000, 1};
  std::uint8_t podBytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_I420, SPA_VIDEO_FORMAT_I420, SPA_VIDEO_FORMAT_YUY2),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&usualRate, &none, &most)))};
  const int connected =
      pw_stream_connect(reader->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (connected < 0) {
    spa_hook_remove(&reader->listener);
    pw_stream_destroy(reader->stream);
    return std::unexpected(CameraGraphError{CameraGraphError::Kind::refused, std::strerror(-connected)});
  }
  connection_->readers.push_back(reader.get());
  return std::make_unique<PipeWireLocalCameraFeed>(connection_, std::move(reader));
}

}  // namespace tavrel
