#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "host/ports/media_services.h"
#include "platform/audio/sound_server.h"

namespace tavrel {

class UserDefaults;

// The computer's sound for the clients that listen: one capture of the default output while
// anybody listens (started by the first listener, stopped when the last leaves), encoded per
// listener to AAC-ELD in its profile (stereo 128 kbit/s, or mono 32 kbit/s with data saver)
// and handed over in bundles of two packets with a sequence and the host time of their first
// sample; each listener hears `onFormat` before its first bundle and again when its profile
// changes.
//
// Keep Mac Silent: while the hold lasts a silent output of ours is the default output, so the
// speakers fall quiet and the capture (which follows the default) still hears everything. The
// output it replaced is stored before it is taken ("quolm.tavrel.audio.defaultOutputClaimed",
// "quolm.tavrel.audio.defaultOutputBefore") and put back when the hold ends, at shutdown, or
// at the next launch after a crash (`restoreAtLaunch`).
//
// Everything runs on its own queue; the public operations post there, `shutdown` waits for it.
class HostSoundService final : public HostAudioService, public std::enable_shared_from_this<HostSoundService> {
 public:
  static constexpr const char* claimedKey = "quolm.tavrel.audio.defaultOutputClaimed";
  static constexpr const char* beforeKey = "quolm.tavrel.audio.defaultOutputBefore";
  static constexpr const char* silentOutputName = "tavrel-silent-output";
  static constexpr const char* silentOutputDescription = "Tavrel (Keep This Computer Silent)";
  // Captured blocks waiting for the queue beyond this are dropped: a stalled queue costs sound,
  // never memory.
  static constexpr int maxPendingBlocks = 64;
  static constexpr std::size_t maxListeners = 64;

  struct Environment {
    std::unique_ptr<SerialExecutor> queue;
    std::shared_ptr<SoundServer> server;
    // Outlives the service.
    UserDefaults& defaults;
  };
  static std::shared_ptr<HostSoundService> make(Environment environment);
  ~HostSoundService() override;

  void setListening(bool on, HostClientID client, bool reduced) override;
  void setReducedProfile(bool reduced, HostClientID client) override;
  void setMuteHeld(bool held) override;
  void shutdown() override;
  bool canCapture() const override;
  // On its queue: puts back the default output a run that did not end cleanly left taken.
  void restoreAtLaunch();

  // For tests, on the queue's side (sync): how many listen, whether a capture runs, whether
  // the mute is held.
  int listenerCount();
  bool isCapturing();
  bool isMuteHeld();

 private:
  struct Listener;
  struct Inlet;
  explicit HostSoundService(Environment environment);
  void addListener(HostClientID client, bool reduced);
  void removeListener(HostClientID client);
  void applyProfile(HostClientID client, bool reduced);
  bool ensureCapture();
  void stopCapture();
  void captureEnded(std::uint64_t generation, const SoundServerError& error);
  void failEveryListener(const std::string& reason);
  void deliver(std::uint64_t generation, const std::vector<float>& samples, std::uint64_t hostTimeNanos);
  void encodeFor(HostClientID client, Listener& listener, const std::vector<float>& samples);
  void hold();
  void release(bool restoreDefault);
  void defaultOutputChanged(const std::optional<std::string>& name);
  void putBackDefault(const std::optional<std::string>& before, const char* why);

  std::unique_ptr<SerialExecutor> queue_;
  std::shared_ptr<SoundServer> server_;
  UserDefaults& defaults_;
  std::shared_ptr<Inlet> inlet_;
  std::map<HostClientID, Listener> listeners_;
  std::unique_ptr<SoundCapture> capture_;
  std::uint64_t captureGeneration_ = 0;
  // The stream position of the latest block: frames since the capture started, and the host
  // time of that block's first frame.
  std::uint64_t streamFrames_ = 0;
  std::uint64_t blockFrame_ = 0;
  std::uint64_t blockHostNanos_ = 0;
  std::unique_ptr<SilentOutput> silent_;
  bool muteHeld_ = false;
  bool silentWasDefault_ = false;
  bool shutDown_ = false;
};

}  // namespace tavrel
