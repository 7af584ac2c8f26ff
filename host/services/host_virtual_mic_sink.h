#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/timer.h"
#include "core/media/audio_jitter_buffer.h"
#include "host/ports/media_services.h"
#include "platform/audio/audio_decoder.h"
#include "platform/audio/sound_server.h"

namespace tavrel {

// The owner's microphone into the virtual microphone. Bundles go into the jitter buffer; a
// feed timer on the sink's queue takes them out in order, decodes them (AAC-ELD, FFmpeg) to
// mono and tops up the PCM buffer, which the sound server's clock drains through the device's
// loopback ring. Arming publishes the device; the feed starts with the first audio.
//
// Everything is bounded: the jitter buffer trims itself, the PCM buffer holds at most one
// ring's worth and drops its oldest samples beyond that (counted as overruns), and a drained
// buffer plays silence (counted as underruns). A bad format or an undecodable packet is one
// log line a stream and a counted drop.
class HostVirtualMicSink final : public HostMicSink, public std::enable_shared_from_this<HostVirtualMicSink> {
 public:
  static constexpr std::string_view notAvailableReason = "Tavrel Microphone is not available on this computer.";
  static constexpr std::string_view openFailureLead = "Could not open Tavrel Microphone for output (";
  static constexpr std::string_view startFailureLead = "Could not start audio into Tavrel Microphone (";
  // How often the feed looks at the PCM buffer, and how full it keeps it.
  static constexpr double feedInterval = 0.005;
  static constexpr std::size_t feedTargetFrames = 960;
  static constexpr std::size_t maxPcmFrames = 16'384;

  struct Counters {
    std::int64_t bundlesDropped = 0;  // arrived while not armed, or with no usable format
    std::int64_t badFormats = 0;
    std::int64_t undecodable = 0;     // packets the decoder refused
    std::int64_t jitterDropped = 0;   // bundles the jitter buffer dropped: too deep, late or twice
    std::int64_t overruns = 0;        // samples dropped from a full PCM buffer
    std::int64_t underruns = 0;       // samples the device asked for and got as silence
    std::int64_t framesPlayed = 0;    // samples the device took from the PCM buffer
    bool operator==(const Counters&) const = default;
  };

  struct Environment {
    std::unique_ptr<SerialExecutor> queue;
    std::shared_ptr<SoundServer> server;
  };
  static std::shared_ptr<HostVirtualMicSink> make(Environment environment);
  ~HostVirtualMicSink() override;

  SerialExecutor& queue() { return *queue_; }
  void arm() override;
  void stop() override;
  // Also keeps the stream's format, so that a format the owner sent just before is not lost.
  void resetStream() override;
  void setFormat(const AudioStreamFormat& format) override;
  void receive(const AudioBundle& bundle) override;
  void play(HostClientID client, const AudioBundle& bundle) override;

  // For tests, from the queue's side (sync).
  Counters counters();
  bool isArmed();
  bool isFeeding();
  std::size_t pcmFrames();
  std::int64_t jitterBundles();

 private:
  struct Pcm;
  explicit HostVirtualMicSink(Environment environment);
  void armOnQueue();
  void stopOnQueue();
  void resetOnQueue();
  void setFormatOnQueue(const AudioStreamFormat& format);
  void receiveOnQueue(const AudioBundle& bundle);
  void startFeed();
  void feed();
  void decodeInto(const AudioBundle& bundle);
  void fail(const std::string& reason);

  std::unique_ptr<SerialExecutor> queue_;
  std::shared_ptr<SoundServer> server_;
  // Shared with the sound server's thread, which drains it.
  std::shared_ptr<Pcm> pcm_;
  std::unique_ptr<VirtualMicrophone> device_;
  RepeatingTimer feedTimer_;
  AudioJitterBuffer jitter_{0};
  std::unique_ptr<AudioDecoder> decoder_;
  std::optional<AudioStreamFormat> format_;
  std::vector<float> decoded_;
  std::vector<float> mono_;
  Counters counters_;
  bool armed_ = false;
  bool feeding_ = false;
  bool toldUndecodable_ = false;
};

}  // namespace tavrel
