#pragma once

// Plain PipeWire streams of the audio benchmarks' own, on a private server: what the bare
// system does beside the host's services (a player into the default output, a recorder of a
// node or of the default output's monitor, a bare source), each on its own thread loop and
// with the monotonic time of every cycle.

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/sound_server.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/temp_dir.h"

namespace tavrel::bench {

// One private PipeWire for the whole benchmark program; null when it could not start.
inline testing::PrivatePipeWire* privatePipeWire() {
  static testing::TempDir folder;
  static std::optional<testing::PrivatePipeWire> instance = [] {
    auto started = testing::PrivatePipeWire::start(folder.path());
    return started ? std::make_optional(std::move(*started)) : std::nullopt;
  }();
  return instance ? &*instance : nullptr;
}

// A connection of the host's sound server to it; null when there is none.
inline std::shared_ptr<SoundServer> privateSoundServer() {
  auto* pipewire = privatePipeWire();
  if (!pipewire) return nullptr;
  auto server = makeSoundServer(SoundServerKind::real, pipewire->remote());
  return server ? *server : nullptr;
}

inline std::uint64_t monotonicNanos() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

class BenchAudioStream {
 public:
  enum class Kind : std::uint8_t {
    player,         // plays into the default output
    monitorReader,  // records what the default output plays
    nodeReader,     // records from the node named `target`
    source,         // an Audio/Source node of its own that readers link to
  };
  struct Options {
    Kind kind = Kind::player;
    std::uint32_t channels = 2;
    std::string name = "tavrel-bench-stream";
    std::string target;
    // Its cycles at real-time priority where the system allows it, as PipeWire's own players
    // and recorders run them (their real-time client configuration).
    bool realTime = false;
  };
  // Players and sources fill `out` (interleaved, `channels` a frame); readers are handed what
  // arrived. Both on the stream's real-time thread, with the cycle's monotonic time.
  using Fill = std::function<void(std::span<float> out, std::uint64_t nowNanos)>;
  using Take = std::function<void(std::span<const float> in, std::uint64_t nowNanos)>;

  static std::unique_ptr<BenchAudioStream> open(const std::string& remote, Options options, Fill fill, Take take) {
    pw_init(nullptr, nullptr);
    auto stream = std::unique_ptr<BenchAudioStream>(new BenchAudioStream(std::move(options), std::move(fill),
                                                                         std::move(take)));
    return stream->start(remote) ? std::move(stream) : nullptr;
  }

  ~BenchAudioStream() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
  }

  bool isStreaming() const {
    pw_thread_loop_lock(loop_);
    const bool streaming = pw_stream_get_state(stream_, nullptr) == PW_STREAM_STATE_STREAMING;
    pw_thread_loop_unlock(loop_);
    return streaming;
  }

 private:
  BenchAudioStream(Options options, Fill fill, Take take)
      : options_(std::move(options)), fill_(std::move(fill)), take_(std::move(take)) {}

  bool start(const std::string& remote) {
    loop_ = pw_thread_loop_new(options_.name.c_str(), nullptr);
    if (!loop_) return false;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_NAME, options_.name.c_str(),
                                             PW_KEY_REMOTE_NAME, remote.c_str(), PW_KEY_NODE_LATENCY, "480/48000",
                                             nullptr);
    const bool output = options_.kind == Kind::player || options_.kind == Kind::source;
    switch (options_.kind) {
      case Kind::player:
        pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Playback");
        break;
      case Kind::monitorReader:
        pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
        pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        break;
      case Kind::nodeReader:
        pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, options_.target.c_str());
        break;
      case Kind::source:
        pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Audio/Source");
        pw_properties_set(props, PW_KEY_NODE_WANT_DRIVER, "true");
        break;
    }
    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.process = [](void* data) { static_cast<BenchAudioStream*>(data)->process(); };
    pw_thread_loop_lock(loop_);
    if (options_.realTime) {
      // Its module lowers the nice level of the thread that makes the context (the benchmark's,
      // which plays the network): that is put back.
      const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
      core_ = context_ ? pw_context_connect(context_, pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr), 0)
                       : nullptr;
      stream_ = core_ ? pw_stream_new(core_, options_.name.c_str(), props) : nullptr;
      if (stream_) pw_stream_add_listener(stream_, &listener_, &events_, this);
    } else {
      stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), options_.name.c_str(), props, &events_, this);
    }
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48'000;
    info.channels = options_.channels;
    if (options_.channels == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    std::uint8_t podBytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (options_.kind != Kind::source) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_AUTOCONNECT);
    const int connected = stream_ ? pw_stream_connect(stream_, output ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                                                      PW_ID_ANY, flags, params, 1)
                                  : -1;
    pw_thread_loop_unlock(loop_);
    return connected >= 0 && pw_thread_loop_start(loop_) == 0;
  }

  void process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (!buffer) return;
    spa_data& block = buffer->buffer->datas[0];
    const std::uint64_t now = monotonicNanos();
    const std::uint32_t stride = sizeof(float) * options_.channels;
    if (block.data && (options_.kind == Kind::player || options_.kind == Kind::source)) {
      std::uint32_t frames = block.maxsize / stride;
      if (buffer->requested > 0) frames = std::min(frames, static_cast<std::uint32_t>(buffer->requested));
      scratch_.assign(static_cast<std::size_t>(frames) * options_.channels, 0.0f);
      if (fill_) fill_(scratch_, now);
      std::memcpy(block.data, scratch_.data(), scratch_.size() * sizeof(float));
      block.chunk->offset = 0;
      block.chunk->stride = static_cast<std::int32_t>(stride);
      block.chunk->size = frames * stride;
    } else if (block.data && block.chunk) {
      const std::uint32_t offset = std::min(block.chunk->offset, block.maxsize);
      const std::uint32_t size = std::min(block.chunk->size, block.maxsize - offset);
      scratch_.resize(size / sizeof(float));
      std::memcpy(scratch_.data(), static_cast<const std::uint8_t*>(block.data) + offset,
                  scratch_.size() * sizeof(float));
      if (take_) take_(scratch_, now);
    }
    pw_stream_queue_buffer(stream_, buffer);
  }

  Options options_;
  Fill fill_;
  Take take_;
  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook listener_{};
  pw_stream_events events_{};
  std::vector<float> scratch_;
};

// Onsets in a stream of tone bursts over silence: the time of each block where the level rises
// past `threshold` after at least `quietFrames` of quiet. Thread-safe.
class OnsetWatch {
 public:
  explicit OnsetWatch(std::uint32_t channels, float threshold = 0.1f, std::size_t quietFrames = 4'800)
      : channels_(channels), threshold_(threshold), quietFrames_(quietFrames) {}

  void take(std::span<const float> in, std::uint64_t nowNanos) {
    std::lock_guard lock(mutex_);
    for (std::size_t at = 0; at + channels_ <= in.size(); at += channels_) {
      if (std::abs(in[at]) > threshold_) {
        if (quiet_ >= quietFrames_) onsets_.push_back({nowNanos, at / channels_, in.size() / channels_});
        quiet_ = 0;
      } else {
        ++quiet_;
      }
    }
  }

  struct Onset {
    std::uint64_t blockNanos;  // when the block that held it was handed over
    std::size_t frameInBlock;
    std::size_t blockFrames;
    // When the onset was captured, as a capture reckons its samples' times: the block's end at
    // its hand-over, counted back.
    std::uint64_t capturedNanos() const {
      return blockNanos - (blockFrames - frameInBlock) * 1'000'000'000ULL / 48'000;
    }
  };
  std::vector<Onset> onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  std::mutex mutex_;
  std::uint32_t channels_;
  float threshold_;
  std::size_t quietFrames_;
  std::size_t quiet_ = 0;
  std::vector<Onset> onsets_;
};

inline double percentileOf(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace tavrel::bench
