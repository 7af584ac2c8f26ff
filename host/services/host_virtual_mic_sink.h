#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/executor.h"
#include "core/media/audio_jitter_buffer.h"
#include "host/ports/media_services.h"
#include "platform/audio/audio_decoder.h"
#include "platform/audio/sound_server.h"

namespace tavrel {

// The owner's microphone into the virtual microphone. Bundles go into the jitter buffer from
// whichever thread brings them (the transport's, with no hop through the main actor); the
// sound server's real-time thread, as it asks for a cycle of samples, takes them out in order
// and decodes them (AAC-ELD, FFmpeg) to mono. So no ordinary thread, which a loaded machine
// starves, stands between the network and the device: the server's thread runs at real-time
// priority where the system allows it (PipeWire asks RTKit for it). A bundle that never came is
// concealed (the last one played backwards, fading out, then silence) and the audio that
// follows a gap fades in, so a late packet does not click; where the jitter buffer trimmed
// itself, the audio after the cut cross-fades from the audio before it. Arming publishes the
// device.
//
// Everything is bounded: the jitter buffer trims itself, the decoded samples hold at most one
// ring's worth and drop their oldest beyond that (counted as overruns), and a cycle with too
// little plays what there is, faded out over at least 5 ms, then silence (counted as
// underruns). A bad format or an undecodable packet is one log line a stream and a counted drop.
class HostVirtualMicSink final : public HostMicSink, public std::enable_shared_from_this<HostVirtualMicSink> {
 public:
  static constexpr std::string_view notAvailableReason = "Tavrel Microphone is not available on this computer.";
  static constexpr std::string_view openFailureLead = "Could not open Tavrel Microphone for output (";
  static constexpr std::string_view startFailureLead = "Could not start audio into Tavrel Microphone (";
  static constexpr std::size_t maxPcmFrames = 16'384;

  struct Counters {
    std::int64_t bundlesDropped = 0;  // arrived while not armed, or with no usable format
    std::int64_t badFormats = 0;
    std::int64_t undecodable = 0;     // packets the decoder refused
    std::int64_t jitterDropped = 0;   // bundles the jitter buffer dropped: too deep, late or twice
    std::int64_t concealed = 0;       // bundles missing at their turn, played as a concealment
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
  // Any thread, as receive: a bundle after its format finds it.
  void setFormat(const AudioStreamFormat& format) override;
  void receive(const AudioBundle& bundle) override;
  void setOwner(std::optional<HostClientID> owner) override;
  void play(HostClientID client, const AudioBundle& bundle) override;

  // For tests, from the queue's side (sync).
  Counters counters();
  bool isArmed();
  bool isFeeding();
  std::size_t pcmFrames();
  std::int64_t jitterBundles();
  // The jitter buffer's target depth now (it follows the measured arrival spread).
  double jitterTargetMillis();

 private:
  struct Playout;
  explicit HostVirtualMicSink(Environment environment);
  void armOnQueue();
  void stopOnQueue();
  void fail(const std::string& reason);

  std::unique_ptr<SerialExecutor> queue_;
  std::shared_ptr<SoundServer> server_;
  // Shared with the sound server's real-time thread, which plays it out.
  std::shared_ptr<Playout> playout_;
  std::unique_ptr<VirtualMicrophone> device_;
  // On the queue.
  bool armed_ = false;
  mutable std::mutex ownerLock_;
  std::optional<HostClientID> owner_;  // under ownerLock_
};

}  // namespace tavrel
