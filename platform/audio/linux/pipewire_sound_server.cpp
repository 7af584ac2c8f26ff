#include "platform/audio/linux/pipewire_sound_server.h"

#include <sched.h>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/dict.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/audio/loopback_ring.h"
#include "platform/pipewire/pipewire_loop.h"

namespace tavrel {

namespace {

constexpr const char* kDefaultSinkKey = "default.audio.sink";
constexpr const char* kConfiguredSinkKey = "default.configured.audio.sink";
constexpr const char* kDefaultSourceKey = "default.audio.source";
constexpr const char* kConfiguredSourceKey = "default.configured.audio.source";

// A node name longer than this is not one a person chose; the value is ignored.
constexpr std::size_t kMaxNodeName = 512;

std::optional<std::string> pipeWireNodeNameFromJson(const char* value) {
  if (!value) return std::nullopt;
  const auto json = nlohmann::json::parse(value, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto name = json.find("name");
  if (name == json.end() || !name->is_string()) return std::nullopt;
  auto text = name->get<std::string>();
  if (text.empty() || text.size() > kMaxNodeName) return std::nullopt;
  // Names reach logs and sentences for people: none with control characters is taken.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return std::nullopt;
  }
  return text;
}

std::uint64_t pipeWireMonotonicNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

struct PipeWireCaptureStream;

struct PipeWireSoundServer::Connection : PipeWireLoop {
  pw_metadata* metadata = nullptr;
  std::uint32_t metadataId = SPA_ID_INVALID;
  spa_hook metadataListener{};
  std::optional<std::string> effective;
  std::optional<std::string> configured;
  std::function<void(const std::optional<std::string>&)> observer;
  std::vector<PipeWireCaptureStream*> streams;
  std::optional<std::string> effectiveSource;
  std::optional<std::string> configuredSource;
  // Every node whose media class is an audio source, by global id.
  std::map<std::uint32_t, std::string> sources;

  ~Connection() override;
  // Chooses `name` (none: the session manager's own choice) under the "default" metadata's
  // `key` and waits for the server; `what` names the step in a timeout.
  std::expected<void, SoundServerError> setConfiguredDefault(const char* key, const std::optional<std::string>& name,
                                                             const char* what);

 protected:
  void onBroken(const std::string& why) override;
};

struct PipeWireCaptureStream {
  PipeWireSoundServer::Connection* connection = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  SoundCaptureCallbacks callbacks;
  bool streamed = false;
  bool ended = false;
  std::vector<float> scratch;

  void end(const SoundServerError& error) {
    if (ended) return;
    ended = true;
    if (callbacks.onEnded) callbacks.onEnded(error);
  }
};

namespace {

int pipeWireMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* /*type*/,
                             const char* value) {
  auto* connection = static_cast<PipeWireSoundServer::Connection*>(data);
  if (subject != PW_ID_CORE) return 0;
  const auto before = connection->effective;
  if (!key) {
    connection->effective.reset();
    connection->configured.reset();
    connection->effectiveSource.reset();
    connection->configuredSource.reset();
  } else if (std::strcmp(key, kDefaultSourceKey) == 0) {
    connection->effectiveSource = pipeWireNodeNameFromJson(value);
  } else if (std::strcmp(key, kConfiguredSourceKey) == 0) {
    connection->configuredSource = pipeWireNodeNameFromJson(value);
  } else if (std::strcmp(key, kDefaultSinkKey) == 0) {
    connection->effective = pipeWireNodeNameFromJson(value);
  } else if (std::strcmp(key, kConfiguredSinkKey) == 0) {
    connection->configured = pipeWireNodeNameFromJson(value);
  }
  if (connection->effective != before && connection->observer) connection->observer(connection->effective);
  return 0;
}

const pw_metadata_events kPipeWireMetadataEvents = [] {
  pw_metadata_events events{};
  events.version = PW_VERSION_METADATA_EVENTS;
  events.property = pipeWireMetadataProperty;
  return events;
}();

void pipeWireRegistryGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                            std::uint32_t /*version*/, const spa_dict* props) {
  auto* connection = static_cast<PipeWireSoundServer::Connection*>(data);
  if (props && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (mediaClass && name && std::string_view(mediaClass).starts_with("Audio/Source") &&
        std::strlen(name) <= kMaxNodeName) {
      connection->sources[id] = name;
    }
    return;
  }
  if (connection->metadata || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || !props) return;
  const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
  if (!name || std::strcmp(name, "default") != 0) return;
  connection->metadata = static_cast<pw_metadata*>(
      pw_registry_bind(connection->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
  if (!connection->metadata) return;
  connection->metadataId = id;
  pw_metadata_add_listener(connection->metadata, &connection->metadataListener, &kPipeWireMetadataEvents, connection);
}

void pipeWireRegistryGlobalRemove(void* data, std::uint32_t id) {
  auto* connection = static_cast<PipeWireSoundServer::Connection*>(data);
  connection->sources.erase(id);
  if (id != connection->metadataId || !connection->metadata) return;
  spa_hook_remove(&connection->metadataListener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(connection->metadata));
  connection->metadata = nullptr;
  connection->metadataId = SPA_ID_INVALID;
  const bool had = connection->effective.has_value();
  connection->effective.reset();
  connection->configured.reset();
  connection->effectiveSource.reset();
  connection->configuredSource.reset();
  if (had && connection->observer) connection->observer(std::nullopt);
}

const pw_registry_events kPipeWireRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = pipeWireRegistryGlobal;
  events.global_remove = pipeWireRegistryGlobalRemove;
  return events;
}();

void pipeWireStreamState(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
  auto* capture = static_cast<PipeWireCaptureStream*>(data);
  if (state == PW_STREAM_STATE_STREAMING) capture->streamed = true;
  if (state == PW_STREAM_STATE_ERROR) {
    capture->end({SoundServerError::Kind::lost, error ? error : "stream error"});
  } else if (state == PW_STREAM_STATE_UNCONNECTED && capture->streamed) {
    capture->end({SoundServerError::Kind::lost, "the stream was disconnected"});
  }
}

void pipeWireStreamProcess(void* data) {
  auto* capture = static_cast<PipeWireCaptureStream*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(capture->stream);
  if (!buffer) return;
  const spa_buffer* spa = buffer->buffer;
  if (spa->n_datas > 0 && spa->datas[0].data && spa->datas[0].chunk && !capture->ended) {
    const spa_data& block = spa->datas[0];
    const std::uint32_t offset = std::min(block.chunk->offset, block.maxsize);
    const std::uint32_t size = std::min(block.chunk->size, block.maxsize - offset);
    const std::size_t count = size / sizeof(float) / SoundServer::captureChannels * SoundServer::captureChannels;
    // Copied: the buffer's samples need not be aligned for float.
    capture->scratch.resize(count);
    std::memcpy(capture->scratch.data(), static_cast<const std::uint8_t*>(block.data) + offset, count * sizeof(float));
    const std::uint64_t frames = count / SoundServer::captureChannels;
    const std::uint64_t span = frames * 1'000'000'000ULL / SoundServer::captureRate;
    const std::uint64_t now = pipeWireMonotonicNanos();
    if (count > 0 && capture->callbacks.onSamples) capture->callbacks.onSamples(capture->scratch, now > span ? now - span : 0);
  }
  pw_stream_queue_buffer(capture->stream, buffer);
}

const pw_stream_events kPipeWireStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = pipeWireStreamState;
  events.process = pipeWireStreamProcess;
  return events;
}();

class PipeWireCapture final : public SoundCapture {
 public:
  PipeWireCapture(std::shared_ptr<PipeWireSoundServer::Connection> connection,
                  std::unique_ptr<PipeWireCaptureStream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  ~PipeWireCapture() override {
    PipeWireLoopLock lock(connection_->loop);
    std::erase(connection_->streams, stream_.get());
    spa_hook_remove(&stream_->listener);
    pw_stream_destroy(stream_->stream);
  }

 private:
  std::shared_ptr<PipeWireSoundServer::Connection> connection_;
  std::unique_ptr<PipeWireCaptureStream> stream_;
};

struct PipeWireNodeProxy {
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool bound = false;
  std::optional<std::string> error;
};

void pipeWireProxyBound(void* data, std::uint32_t /*globalId*/) { static_cast<PipeWireNodeProxy*>(data)->bound = true; }

void pipeWireProxyError(void* data, int /*seq*/, int res, const char* message) {
  static_cast<PipeWireNodeProxy*>(data)->error = std::string(message ? message : "") + " (" + std::strerror(-res) + ")";
}

const pw_proxy_events kPipeWireProxyEvents = [] {
  pw_proxy_events events{};
  events.version = PW_VERSION_PROXY_EVENTS;
  events.bound = pipeWireProxyBound;
  events.error = pipeWireProxyError;
  return events;
}();

class PipeWireSilentOutput final : public SilentOutput {
 public:
  PipeWireSilentOutput(std::shared_ptr<PipeWireSoundServer::Connection> connection,
                       std::unique_ptr<PipeWireNodeProxy> node, std::string name)
      : connection_(std::move(connection)), node_(std::move(node)), name_(std::move(name)) {}
  ~PipeWireSilentOutput() override {
    PipeWireLoopLock lock(connection_->loop);
    spa_hook_remove(&node_->listener);
    pw_proxy_destroy(node_->proxy);
    if (!connection_->broken) connection_->roundTrip();
  }
  const std::string& name() const override { return name_; }

 private:
  std::shared_ptr<PipeWireSoundServer::Connection> connection_;
  std::unique_ptr<PipeWireNodeProxy> node_;
  std::string name_;
};


// The device: a source stream whose process callback is one cycle of the graph's clock. The
// output side (the host's samples) is written into the ring for the cycle's sample time and
// the input side reads that time back, as the device's write-mix and read-input do.
struct PipeWireMicrophoneStream {
  pw_stream* stream = nullptr;
  spa_hook listener{};
  VirtualMicrophoneCallbacks callbacks;
  LoopbackRing ring;
  std::vector<float> played;
  std::atomic<bool> running{false};
  // The clock's tick at the first cycle of the current run: sample time 0.
  std::optional<std::uint64_t> anchor;
  std::uint64_t counted = 0;
  // The real-time priority of the thread that runs the cycles (0: an ordinary thread), -1 before
  // the first cycle.
  std::atomic<int> cyclePriority{-1};
};

void pipeWireMicrophoneState(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* /*error*/) {
  auto* microphone = static_cast<PipeWireMicrophoneStream*>(data);
  const bool running = state == PW_STREAM_STATE_STREAMING;
  // A new run re-anchors the clock and starts from a clear ring.
  if (running && !microphone->running.load()) microphone->anchor.reset();
  microphone->running.store(running);
}

void pipeWireMicrophoneProcess(void* data) {
  auto* microphone = static_cast<PipeWireMicrophoneStream*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(microphone->stream);
  if (!buffer) return;
  spa_buffer* spa = buffer->buffer;
  if (spa->n_datas == 0 || !spa->datas[0].data) {
    pw_stream_queue_buffer(microphone->stream, buffer);
    return;
  }
  spa_data& block = spa->datas[0];
  std::uint32_t frames = block.maxsize / sizeof(float);
  if (buffer->requested > 0) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
  frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(microphone->played.size()));
  pw_time time{};
  const bool timed = pw_stream_get_time_n(microphone->stream, &time, sizeof time) == 0 && time.rate.num == 1 &&
                     time.rate.denom == SoundServer::microphoneRate;
  // Looked up until the thread runs at real time: the grant can come after the first cycles.
  if (microphone->cyclePriority.load() <= 0) {
    sched_param param{};
    // The server's real-time module asks for its policy with SCHED_RESET_ON_FORK.
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    const bool realTime = (policy == SCHED_FIFO || policy == SCHED_RR) && sched_getparam(0, &param) == 0;
    microphone->cyclePriority.store(realTime ? param.sched_priority : 0);
  }
  if (!microphone->anchor) {
    microphone->anchor = timed ? time.ticks : 0;
    microphone->counted = 0;
    microphone->ring.clear();
  }
  // On the graph's clock when it runs at our rate; otherwise by the frames asked for so far.
  std::uint64_t sampleTime = microphone->counted;
  if (timed && time.ticks >= *microphone->anchor) sampleTime = time.ticks - *microphone->anchor;
  microphone->counted = sampleTime + frames;
  const std::span<float> played(microphone->played.data(), frames);
  std::fill(played.begin(), played.end(), 0.0f);
  if (microphone->callbacks.onPull) microphone->callbacks.onPull(played);
  microphone->ring.write(sampleTime, played);
  // The buffer's bytes need not be aligned for float: read into our own, then copy.
  microphone->ring.read(sampleTime, played);
  std::memcpy(block.data, played.data(), frames * sizeof(float));
  block.chunk->offset = 0;
  block.chunk->stride = sizeof(float);
  block.chunk->size = frames * sizeof(float);
  pw_stream_queue_buffer(microphone->stream, buffer);
}

const pw_stream_events kPipeWireMicrophoneEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = pipeWireMicrophoneState;
  events.process = pipeWireMicrophoneProcess;
  return events;
}();

class PipeWireVirtualMicrophone final : public VirtualMicrophone {
 public:
  PipeWireVirtualMicrophone(std::shared_ptr<PipeWireSoundServer::Connection> connection,
                            std::unique_ptr<PipeWireMicrophoneStream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)), name_(SoundServer::microphoneNodeName) {}
  ~PipeWireVirtualMicrophone() override {
    PipeWireLoopLock lock(connection_->loop);
    spa_hook_remove(&stream_->listener);
    pw_stream_destroy(stream_->stream);
    if (!connection_->broken) connection_->roundTrip();
  }
  const std::string& name() const override { return name_; }
  bool isRunning() const override { return stream_->running.load(); }
  std::optional<int> cyclePriority() const override {
    const int priority = stream_->cyclePriority.load();
    return priority < 0 ? std::nullopt : std::make_optional(priority);
  }

 private:
  std::shared_ptr<PipeWireSoundServer::Connection> connection_;
  std::unique_ptr<PipeWireMicrophoneStream> stream_;
  std::string name_;
};

// The device's properties (its names, identifiers, format and buffer size) where a reader of
// the graph finds them: on the node.
pw_properties* pipeWireMicrophoneProperties() {
  return pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, SoundServer::microphoneNodeName,
      PW_KEY_NODE_DESCRIPTION, SoundServer::microphoneDescription, PW_KEY_NODE_NICK, SoundServer::microphoneDescription,
      PW_KEY_APP_NAME, "Tavrel", "device.vendor.name", "Tavrel", "device.product.name", "Tavrel Microphone",
      "device.serial", "1", "device.form-factor", "microphone", "device.icon-name", "audio-input-microphone",
      "tavrel.bundle.id", "quolm.tavrel.audioplugin", "tavrel.box.uid", "quolm.tavrel.audioplugin.box",
      "tavrel.model.uid", "quolm.tavrel.audioplugin.model", "tavrel.firmware.version", "1.0",
      "tavrel.ring.frames", "16384", "audio.format", "F32", "audio.rate", "48000", "audio.channels", "1",
      "audio.position", "[ MONO ]", PW_KEY_NODE_LATENCY, "512/48000", PW_KEY_NODE_WANT_DRIVER, "true",
      // Chosen by people or by the claim, never picked on its own over a real microphone.
      "priority.session", "1", "priority.driver", "1", nullptr);
}
}  // namespace

PipeWireSoundServer::Connection::~Connection() {
  // The loop's thread stops before the metadata proxy and the streams' list go.
  stopLoop();
  if (metadata) {
    spa_hook_remove(&metadataListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
  }
}

void PipeWireSoundServer::Connection::onBroken(const std::string& why) {
  const auto live = streams;
  for (auto* stream : live) stream->end({SoundServerError::Kind::lost, why});
}

PipeWireSoundServer::PipeWireSoundServer(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

PipeWireSoundServer::~PipeWireSoundServer() = default;

std::expected<std::shared_ptr<SoundServer>, SoundServerError> PipeWireSoundServer::connect(
    const std::string& remote) {
  auto connection = std::make_shared<Connection>();
  // The microphone's cycles decode the owner's audio: a starved cycle is a click.
  connection->realTime = true;
  if (auto failed = connection->open("tavrel-sound", remote, kPipeWireRegistryEvents, connection.get())) {
    return std::unexpected(SoundServerError{SoundServerError::Kind::unreachable, std::move(*failed)});
  }
  PipeWireLoopLock lock(connection->loop);
  // The first trip lists the globals (and binds the metadata), the second reads its values.
  if (!connection->roundTrip() || !connection->roundTrip()) {
    return std::unexpected(SoundServerError{SoundServerError::Kind::timedOut, "PipeWire did not answer"});
  }
  return std::shared_ptr<SoundServer>(new PipeWireSoundServer(std::move(connection)));
}

std::expected<std::unique_ptr<SoundCapture>, SoundServerError> PipeWireSoundServer::captureDefaultOutput(
    SoundCaptureCallbacks callbacks) {
  PipeWireLoopLock lock(connection_->loop);
  if (connection_->broken) return std::unexpected(SoundServerError{SoundServerError::Kind::lost, *connection_->broken});
  auto capture = std::make_unique<PipeWireCaptureStream>();
  capture->connection = connection_.get();
  capture->callbacks = std::move(callbacks);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Music",
      PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_NAME, "tavrel-sound-capture", PW_KEY_APP_NAME, "Tavrel",
      PW_KEY_NODE_LATENCY, "480/48000", nullptr);
  capture->stream = pw_stream_new(connection_->core, "Tavrel sound capture", props);
  if (!capture->stream) {
    return std::unexpected(SoundServerError{SoundServerError::Kind::refused, std::strerror(errno)});
  }
  pw_stream_add_listener(capture->stream, &capture->listener, &kPipeWireStreamEvents, capture.get());
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = captureRate;
  info.channels = captureChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  std::uint8_t podBytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const int connected = pw_stream_connect(
      capture->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (connected < 0) {
    spa_hook_remove(&capture->listener);
    pw_stream_destroy(capture->stream);
    return std::unexpected(SoundServerError{SoundServerError::Kind::refused, std::strerror(-connected)});
  }
  connection_->streams.push_back(capture.get());
  return std::make_unique<PipeWireCapture>(connection_, std::move(capture));
}

std::optional<std::string> PipeWireSoundServer::defaultOutput() {
  PipeWireLoopLock lock(connection_->loop);
  return connection_->effective;
}

std::optional<std::string> PipeWireSoundServer::configuredDefaultOutput() {
  PipeWireLoopLock lock(connection_->loop);
  return connection_->configured;
}

std::expected<void, SoundServerError> PipeWireSoundServer::Connection::setConfiguredDefault(
    const char* key, const std::optional<std::string>& name, const char* what) {
  if (broken) return std::unexpected(SoundServerError{SoundServerError::Kind::lost, *broken});
  if (!metadata) return std::unexpected(SoundServerError{SoundServerError::Kind::noPolicy, "no \"default\" metadata"});
  if (name) {
    const std::string value = nlohmann::json{{"name", *name}}.dump();
    pw_metadata_set_property(metadata, PW_ID_CORE, key, "Spa:String:JSON", value.c_str());
  } else {
    pw_metadata_set_property(metadata, PW_ID_CORE, key, nullptr, nullptr);
  }
  if (!roundTrip()) return std::unexpected(SoundServerError{SoundServerError::Kind::timedOut, what});
  return {};
}

std::expected<void, SoundServerError> PipeWireSoundServer::setConfiguredDefaultOutput(
    const std::optional<std::string>& name) {
  PipeWireLoopLock lock(connection_->loop);
  auto set = connection_->setConfiguredDefault(kConfiguredSinkKey, name, "setting the default output");
  if (set) connection_->configured = name;
  return set;
}

std::expected<std::unique_ptr<SilentOutput>, SoundServerError> PipeWireSoundServer::makeSilentOutput(
    const std::string& name, const std::string& description) {
  PipeWireLoopLock lock(connection_->loop);
  if (connection_->broken) return std::unexpected(SoundServerError{SoundServerError::Kind::lost, *connection_->broken});
  pw_properties* props = pw_properties_new(
      "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION,
      description.c_str(), PW_KEY_MEDIA_CLASS, "Audio/Sink", "audio.position", "[ FL FR ]", "audio.rate", "48000",
      "monitor.channel-volumes", "true", PW_KEY_OBJECT_LINGER, "false", nullptr);
  auto node = std::make_unique<PipeWireNodeProxy>();
  node->proxy = static_cast<pw_proxy*>(
      pw_core_create_object(connection_->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  pw_properties_free(props);
  if (!node->proxy) return std::unexpected(SoundServerError{SoundServerError::Kind::refused, std::strerror(errno)});
  pw_proxy_add_listener(node->proxy, &node->listener, &kPipeWireProxyEvents, node.get());
  const bool answered = connection_->roundTrip();
  if (!node->bound) {
    SoundServerError error{answered ? SoundServerError::Kind::refused : SoundServerError::Kind::timedOut,
                           node->error.value_or("the output was not made")};
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
    return std::unexpected(std::move(error));
  }
  return std::make_unique<PipeWireSilentOutput>(connection_, std::move(node), name);
}

void PipeWireSoundServer::observeDefaultOutput(std::function<void(const std::optional<std::string>&)> observer) {
  PipeWireLoopLock lock(connection_->loop);
  connection_->observer = std::move(observer);
}

std::optional<std::string> PipeWireSoundServer::defaultInput() {
  PipeWireLoopLock lock(connection_->loop);
  return connection_->effectiveSource;
}

std::optional<std::string> PipeWireSoundServer::configuredDefaultInput() {
  PipeWireLoopLock lock(connection_->loop);
  return connection_->configuredSource;
}

std::expected<void, SoundServerError> PipeWireSoundServer::setConfiguredDefaultInput(
    const std::optional<std::string>& name) {
  PipeWireLoopLock lock(connection_->loop);
  auto set = connection_->setConfiguredDefault(kConfiguredSourceKey, name, "setting the default input");
  if (set) connection_->configuredSource = name;
  return set;
}

bool PipeWireSoundServer::isConnected() {
  PipeWireLoopLock lock(connection_->loop);
  return !connection_->broken;
}

std::vector<std::string> PipeWireSoundServer::inputs() {
  PipeWireLoopLock lock(connection_->loop);
  // The registry may not yet list a node made a moment ago: one trip brings it.
  connection_->roundTrip();
  std::vector<std::string> names;
  for (const auto& [id, name] : connection_->sources) names.push_back(name);
  return names;
}

std::expected<std::unique_ptr<VirtualMicrophone>, SoundServerError> PipeWireSoundServer::makeVirtualMicrophone(
    VirtualMicrophoneCallbacks callbacks) {
  PipeWireLoopLock lock(connection_->loop);
  if (connection_->broken) return std::unexpected(SoundServerError{SoundServerError::Kind::lost, *connection_->broken});
  auto microphone = std::make_unique<PipeWireMicrophoneStream>();
  microphone->callbacks = std::move(callbacks);
  // Room for the largest cycle the server may ask for.
  microphone->played.resize(LoopbackRing::length);
  microphone->stream = pw_stream_new(connection_->core, SoundServer::microphoneDescription, pipeWireMicrophoneProperties());
  if (!microphone->stream) {
    return std::unexpected(SoundServerError{SoundServerError::Kind::refused, std::strerror(errno)});
  }
  pw_stream_add_listener(microphone->stream, &microphone->listener, &kPipeWireMicrophoneEvents, microphone.get());
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = microphoneRate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  std::uint8_t podBytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const int connected = pw_stream_connect(
      microphone->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
  const auto fail = [&](SoundServerError error) {
    spa_hook_remove(&microphone->listener);
    pw_stream_destroy(microphone->stream);
    return std::unexpected(std::move(error));
  };
  if (connected < 0) return fail({SoundServerError::Kind::refused, std::strerror(-connected)});
  if (!connection_->roundTrip()) return fail({SoundServerError::Kind::timedOut, "the microphone was not made"});
  if (pw_stream_get_state(microphone->stream, nullptr) == PW_STREAM_STATE_ERROR) {
    return fail({SoundServerError::Kind::refused, "the server refused the microphone"});
  }
  return std::make_unique<PipeWireVirtualMicrophone>(connection_, std::move(microphone));
}

}  // namespace tavrel
