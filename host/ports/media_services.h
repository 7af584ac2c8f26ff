#pragma once

// What the session service uses of the Mac's sound, the virtual microphone and the virtual
// camera.

#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/audio_stream_types.h"
#include "core/models/video_frame_data.h"
#include "host/ports/host_client_id.h"

namespace tavrel {
class PixelBuffer;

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
  // On its queue: adds or removes a listener of the Mac's sound.
  virtual void setListening(bool /*on*/, HostClientID /*client*/, bool /*reduced*/) {}
  // Whether the computer's sound can be captured now (the sound server answers); any thread.
  virtual bool canCapture() const { return false; }
};

class HostMicService {
 public:
  virtual ~HostMicService() = default;
  std::function<void(std::optional<HostClientID>)> onActiveChanged;
  std::function<void(HostClientID, const std::string&)> onFailure;
  virtual std::optional<HostClientID> owner() const = 0;
  // Serves (on) or releases (off, honoured only from the owner) the client; a second client
  // takes the microphone over. Outcomes come back through the closures.
  virtual void setActive(bool /*on*/, HostClientID /*client*/, const std::string& /*deviceName*/) {}
  // The client has gone: releases the microphone when it was the owner.
  virtual void clientLeft(HostClientID /*client*/) {}
  // The settings' switch "quolm.tavrel.mic.allowed", off when never chosen.
  virtual bool isAllowed() const { return false; }
  // Stores a change; turned off, the owner loses the microphone.
  virtual void setAllowed(bool /*allowed*/) {}
  // Whether the virtual microphone can be had now.
  virtual bool devicePresent() const { return false; }
};

class HostMicSink {
 public:
  virtual ~HostMicSink() = default;
  std::function<void(const std::string&)> onFailure;
  // The client whose bundles play() plays: the microphone's owner. Any thread.
  virtual void setOwner(std::optional<HostClientID> /*owner*/) {}
  // A bundle of `client`, played when it owns the microphone. Any thread: the transports hand
  // the owner's audio straight on, without a hop through the main actor.
  virtual void play(HostClientID client, const AudioBundle& bundle) = 0;
  virtual void setFormat(const AudioStreamFormat& format) = 0;
  virtual void receive(const AudioBundle& bundle) = 0;
  // Synchronous on the sink's queue: opens the virtual microphone on the first audio.
  virtual void arm() {}
  // Synchronous on the sink's queue: audio stops and the buffers are cleared.
  virtual void stop() {}
  // The decoder and buffers are dropped for a fresh format; the format stays.
  virtual void resetStream() {}
};

// Keeps the default audio input while the virtual microphone holds it.
class HostMicDefaultInput {
 public:
  virtual ~HostMicDefaultInput() = default;
  virtual void restoreAtLaunch() = 0;
  virtual void restore() = 0;

  // Makes the virtual microphone the default input. The first claim saves the default it
  // replaces; a claim while claimed keeps that saved default, so it can still be given back.
  virtual void claim();
  // Puts the saved default back (logging the reason) and forgets it.
  virtual void restoreSaved(const std::string& reason);
  // The virtual microphone is held as the default input.
  bool active = false;
  const std::optional<std::string>& savedDefault() const { return savedDefault_; }

 protected:
  virtual std::optional<std::string> currentDefaultInput() const { return std::nullopt; }
  virtual std::optional<std::string> virtualMicrophone() const { return std::nullopt; }
  virtual bool setDefaultInput(const std::string& /*deviceUID*/) { return false; }

 private:
  std::optional<std::string> savedDefault_;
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
  // As the microphone's: serves, releases or takes over; outcomes through the closures.
  virtual void setActive(bool /*on*/, HostClientID /*client*/, const std::string& /*deviceName*/) {}
  virtual void clientLeft(HostClientID /*client*/) {}
  // The owner's display name, when it has one.
  virtual std::optional<std::string> currentOwnerName() const { return std::nullopt; }
  // The settings' switch: stores a change, gives the camera up when turned off and reports it
  // through `onAllowedChanged`.
  virtual void setAllowed(bool /*allowed*/) {}
  // Whether this program may use cameras.
  virtual bool accessAuthorized() const { return false; }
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
  // The text on the virtual camera's placeholder picture.
  virtual void setStatusMessage(const std::string& /*message*/) {}
  // A frame of the Mac's own camera; on the camera's frame queue.
  virtual void feedLocal(const std::shared_ptr<const PixelBuffer>& /*frame*/) {}
  static constexpr std::string_view kDefaultStatusMessage = "Open Tavrel on your computer";
  // On the sink's queue, when armed: counts a gap in the camera frames' order and asks the
  // camera client for a key frame, at most once every 0.25 s.
  virtual void noteReorderGap() {}
};

}  // namespace tavrel
