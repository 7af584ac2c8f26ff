#pragma once

// Sound, microphone and camera on a host that cannot capture its sound or offer a virtual
// microphone or camera yet: nothing is captured or played, nothing is owned, and the camera
// counts as not allowed.

#include <map>
#include <optional>
#include <string>

#include "host/ports/media_services.h"

namespace tavrel {

class UnavailableAudioService final : public HostAudioService {
 public:
  void setMuteHeld(bool) override {}
  void shutdown() override {}
};

class UnavailableMicService final : public HostMicService {
 public:
  std::optional<HostClientID> owner() const override { return std::nullopt; }
};

class UnavailableMicSink final : public HostMicSink {
 public:
  void play(HostClientID, const AudioBundle&) override {}
  void setFormat(const AudioStreamFormat&) override {}
  void receive(const AudioBundle&) override {}
};

class UnavailableMicDefaultInput final : public HostMicDefaultInput {
 public:
  void restoreAtLaunch() override {}
  void restore() override {}
};

class UnavailableCameraService final : public HostCameraService {
 public:
  std::optional<HostClientID> owner() const override { return std::nullopt; }
  std::map<HostClientID, std::string> ownerName() const override { return {}; }
  std::optional<bool> isAllowed() const override { return false; }
  std::optional<int> virtualCameraDeviceID() const override { return std::nullopt; }
  void release() override {}
};

class UnavailableCameraSink final : public HostCameraSink {
 public:
  void arm() override {}
  void stop() override {}
  void feed(const VideoFrameData&) override {}
  bool isAwaitingKeyframe() const override { return false; }
};

}  // namespace tavrel
