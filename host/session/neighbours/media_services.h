#pragma once

// What the session service uses of the Mac's sound, the virtual microphone and the virtual
// camera.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/models/audio_stream_types.h"
#include "core/models/video_frame_data.h"
#include "host/session/host_client_id.h"

namespace tavrel::neighbour {

class HostAudioService {
 public:
  virtual ~HostAudioService() = default;
  std::function<void(HostClientID, const AudioStreamFormat&)> onFormat;
  // Called on the audio service's queue.
  std::function<void(HostClientID, const AudioBundle&)> onBundle;
  std::function<void(HostClientID, const std::string&)> onFailure;
  // The audio service released the mute, with the reason.
  std::function<void(bool, const std::string&)> onMuteChanged;
  virtual void setMuteHeld(bool held) = 0;
  // Synchronous on its own queue: stops the system-audio tap and forgets its listeners.
  virtual void shutdown() = 0;
  // Switches the listener between the reduced (mono 32k) and the standard profile.
  virtual void setReducedProfile(bool /*reduced*/, HostClientID) {}
};

class HostMicService {
 public:
  virtual ~HostMicService() = default;
  std::function<void(std::optional<HostClientID>)> onActiveChanged;
  std::function<void(HostClientID, const std::string&)> onFailure;
  virtual std::optional<HostClientID> owner() const = 0;
};

class HostMicSink {
 public:
  virtual ~HostMicSink() = default;
  std::function<void(const std::string&)> onFailure;
  virtual void play(HostClientID client, const AudioBundle& bundle) = 0;
  virtual void setFormat(const AudioStreamFormat& format) = 0;
  virtual void receive(const AudioBundle& bundle) = 0;
};

// Keeps the default audio input while the virtual microphone holds it.
class HostMicDefaultInput {
 public:
  virtual ~HostMicDefaultInput() = default;
  virtual void restoreAtLaunch() = 0;
  virtual void restore() = 0;
};

class HostCameraService {
 public:
  virtual ~HostCameraService() = default;
  std::function<void(std::optional<HostClientID>)> onActiveChanged;
  std::function<void(bool)> onAllowedChanged;
  std::function<void(HostClientID, const std::string&)> onFailure;
  virtual std::optional<HostClientID> owner() const = 0;
  virtual std::map<HostClientID, std::string> ownerName() const = 0;
  // The stored choice "quolm.tavrel.camera.allowed"; none when nothing is stored.
  virtual std::optional<bool> isAllowed() const = 0;
  virtual std::optional<int> virtualCameraDeviceID() const = 0;
  // Logs "TavrelMac:camera released" when it had an owner.
  virtual void release() = 0;
};

class HostCameraSink {
 public:
  virtual ~HostCameraSink() = default;
  std::function<void(const std::string&)> onFailure;
  std::function<void(bool)> onDemandChanged;
  std::function<void()> onNeedKeyframe;
  // "TavrelMac:camerasink armed — waiting for the first frame"
  virtual void arm() = 0;
  // "TavrelMac:camerasink stopped"
  virtual void stop() = 0;
  virtual void feed(const VideoFrameData& frame) = 0;
  // Whether camera frames wait for a key frame; any thread.
  virtual bool isAwaitingKeyframe() const = 0;
  // On the sink's queue, when armed: counts a gap in the camera frames' order and asks the
  // camera client for a key frame, at most once every 0.25 s.
  virtual void noteReorderGap() {}
};

}  // namespace tavrel::neighbour
