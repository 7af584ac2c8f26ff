#pragma once

// The Mac's sound to a client, the client's microphone and camera to the Mac, the host's mute.

#include <string>

#include "core/models/audio_stream_types.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/tavrel_message_type.h"

namespace tavrel::msg {

struct SetAudio {
  static constexpr auto kType = TavrelMessageType::setAudio;
  bool enabled = false;
  bool operator==(const SetAudio&) const = default;
};

struct AudioFormat {
  static constexpr auto kType = TavrelMessageType::audioFormat;
  AudioStreamFormat format;
  bool operator==(const AudioFormat&) const = default;
};

struct AudioBundle {
  static constexpr auto kType = TavrelMessageType::audioBundle;
  tavrel::AudioBundle bundle;
  bool operator==(const AudioBundle&) const = default;
};

struct AudioState {
  static constexpr auto kType = TavrelMessageType::audioState;
  bool active = false;
  std::string reason;
  bool operator==(const AudioState&) const = default;
};

struct SetMic {
  static constexpr auto kType = TavrelMessageType::setMic;
  bool enabled = false;
  bool operator==(const SetMic&) const = default;
};

struct MicFormat {
  static constexpr auto kType = TavrelMessageType::micFormat;
  AudioStreamFormat format;
  bool operator==(const MicFormat&) const = default;
};

struct MicBundle {
  static constexpr auto kType = TavrelMessageType::micBundle;
  tavrel::AudioBundle bundle;
  bool operator==(const MicBundle&) const = default;
};

struct MicState {
  static constexpr auto kType = TavrelMessageType::micState;
  bool active = false;
  std::string reason;
  bool operator==(const MicState&) const = default;
};

struct SetHostMute {
  static constexpr auto kType = TavrelMessageType::setHostMute;
  bool enabled = false;
  bool operator==(const SetHostMute&) const = default;
};

struct HostMuteState {
  static constexpr auto kType = TavrelMessageType::hostMuteState;
  bool active = false;
  std::string reason;
  bool operator==(const HostMuteState&) const = default;
};

struct SetCamera {
  static constexpr auto kType = TavrelMessageType::setCamera;
  bool enabled = false;
  bool userInitiated = true;
  bool operator==(const SetCamera&) const = default;
};

struct CameraState {
  static constexpr auto kType = TavrelMessageType::cameraState;
  bool active = false;
  std::string reason;
  bool operator==(const CameraState&) const = default;
};

// Carries the same body as `videoFrame`.
struct CameraFrame {
  static constexpr auto kType = TavrelMessageType::cameraFrame;
  VideoFrameData frame;
  bool operator==(const CameraFrame&) const = default;
};

struct CameraDemand {
  static constexpr auto kType = TavrelMessageType::cameraDemand;
  bool wanted = false;
  bool operator==(const CameraDemand&) const = default;
};

struct CameraKeyframeRequest {
  static constexpr auto kType = TavrelMessageType::cameraKeyframeRequest;
  bool operator==(const CameraKeyframeRequest&) const = default;
};

}  // namespace tavrel::msg
