#include "platform/pipewire/pipewire_node_reader.h"

#include <spa/param/param.h>

#include <algorithm>
#include <chrono>

namespace tavrel {

namespace {

void readerGlobalRemove(void* data, std::uint32_t id) {
  auto* reader = static_cast<PipeWireNodeReader*>(data);
  if (id == reader->node) reader->end(PipeWireNodeReader::Ending::nodeGone);
}

const pw_registry_events kReaderRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = readerGlobalRemove;
  return events;
}();

void readerState(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* /*error*/) {
  auto* reader = static_cast<PipeWireNodeReader*>(data);
  if (state == PW_STREAM_STATE_STREAMING) reader->streaming = true;
  if (state == PW_STREAM_STATE_ERROR) {
    reader->end(PipeWireNodeReader::Ending::streamFailed);
  } else if (state == PW_STREAM_STATE_UNCONNECTED && reader->streaming) {
    reader->end(PipeWireNodeReader::Ending::disconnected);
  }
  pw_thread_loop_signal(reader->loop, false);
}

void readerParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  if (id == SPA_PARAM_Format) static_cast<PipeWireNodeReader*>(data)->onFormat(param);
}

void readerRemoveBuffer(void* data, pw_buffer* buffer) { static_cast<PipeWireNodeReader*>(data)->onRemoveBuffer(buffer); }

void readerProcess(void* data) { static_cast<PipeWireNodeReader*>(data)->onProcess(); }

const pw_stream_events kReaderStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = readerState;
  events.param_changed = readerParamChanged;
  events.remove_buffer = readerRemoveBuffer;
  events.process = readerProcess;
  return events;
}();

}  // namespace

PipeWireNodeReader::~PipeWireNodeReader() { stopReading(); }

void PipeWireNodeReader::stopReading() {
  if (stream) {
    PipeWireLoopLock lock(loop);
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream);
    stream = nullptr;
  }
  stopLoop();
}

void PipeWireNodeReader::end(Ending ending) {
  if (ended) return;
  ended = true;
  pw_thread_loop_signal(loop, false);
  onEnded(ending);
}

std::optional<PipeWireNodeReader::Failure> PipeWireNodeReader::connect(const std::string& remote,
                                                                        std::uint32_t nodeID, const Stream& names,
                                                                        const spa_pod** params, std::uint32_t count,
                                                                        double timeoutSeconds) {
  node = nodeID;
  if (auto failed = open(names.loopName, remote, kReaderRegistryEvents, this)) return Failure{true, *failed};
  return connectOpened(nodeID, names, params, count, timeoutSeconds);
}

std::optional<PipeWireNodeReader::Failure> PipeWireNodeReader::connect(int fd, std::uint32_t nodeID,
                                                                        const Stream& names, const spa_pod** params,
                                                                        std::uint32_t count, double timeoutSeconds) {
  node = nodeID;
  if (auto failed = open(names.loopName, fd, kReaderRegistryEvents, this)) return Failure{true, *failed};
  return connectOpened(nodeID, names, params, count, timeoutSeconds);
}

std::optional<PipeWireNodeReader::Failure> PipeWireNodeReader::connectOpened(std::uint32_t nodeID,
                                                                              const Stream& names,
                                                                              const spa_pod** params,
                                                                              std::uint32_t count,
                                                                              double timeoutSeconds) {
  PipeWireLoopLock lock(loop);
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                        PW_KEY_NODE_NAME, names.nodeName, PW_KEY_APP_NAME, "Tavrel",
                        // Only the cast: when it ends, the session manager must not move this
                        // stream to another source (a camera).
                        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  stream = pw_stream_new(core, names.description, props);
  if (!stream) return Failure{false, "PipeWire made no stream."};
  pw_stream_add_listener(stream, &listener_, &kReaderStreamEvents, this);
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                  (names.mapBuffers ? PW_STREAM_FLAG_MAP_BUFFERS : 0));
  if (pw_stream_connect(stream, PW_DIRECTION_INPUT, nodeID, flags, params, count) < 0) {
    return Failure{false, "PipeWire refused to connect the stream."};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (!streaming && !ended && !broken) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Failure{false, std::string(names.subject) + " did not flow in time."};
    pw_thread_loop_timed_wait(loop, std::max(1, static_cast<int>(left + 0.999)));
  }
  if (!streaming || ended || broken) return Failure{false, std::string(names.subject) + " failed."};
  return std::nullopt;
}

}  // namespace tavrel
