#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// What the Computer Sound, Camera and Microphone set-up rows show, from what the media services say
// now. On this system nothing is installed for them: the virtual camera and microphone are
// nodes the host publishes in the sound server's graph, and the computer's sound is a capture
// of the default output. So "installed" always holds, and a device that is not there is one
// the graph does not show (the sound server does not answer). Plain values, no Qt.
class MediaSetupRowsModel {
 public:
  enum class Tint { none, orange };

  // One row as the view draws it. `on` is the switch (the sound row has none, only a state).
  struct Row {
    std::string key;
    std::string title;
    std::string caption;
    Tint tint = Tint::none;
    std::string info;
    bool on = false;
    bool granted = false;
    bool busy = false;
    std::optional<std::string> failure;
    bool operator==(const Row&) const = default;
  };

  struct SoundInputs {
    bool canCapture = false;
    bool busy = false;
  };
  struct CameraInputs {
    // The stored "quolm.tavrel.camera.allowed"; none when never chosen.
    std::optional<bool> stored;
    bool accessAuthorized = false;
    bool deviceFound = false;
    bool busy = false;
    std::optional<std::string> failure;
  };
  struct MicInputs {
    bool allowed = false;
    bool devicePresent = false;
    bool busy = false;
    std::optional<std::string> failure;
  };

  static constexpr std::string_view kWorking = "Working…";
  static constexpr std::string_view kMicNotPublished =
      "Tavrel Microphone was set up, but PipeWire has not published it. Try turning Microphone on again; if it "
      "keeps failing, restart PipeWire (systemctl --user restart pipewire wireplumber).";
  static constexpr std::string_view kCameraNeedsAccess =
      "Tavrel needs camera access on this computer to use Tavrel Camera. Start PipeWire for this user (systemctl "
      "--user start pipewire wireplumber), then turn Camera on again.";

  static Row soundRow(const SoundInputs& in);
  static Row cameraRow(const CameraInputs& in);
  static Row micRow(const MicInputs& in);

  // The camera is ready when access is authorised and the device is found.
  static bool cameraReady(const CameraInputs& in) { return in.accessAuthorized && in.deviceFound; }
  // The switch: the stored choice, else on exactly when the camera is ready.
  static bool cameraOn(const CameraInputs& in) { return in.stored.value_or(cameraReady(in)); }

  // What a switch turned on leads to after a fresh look: the setting written, or (the device
  // still missing) the sentence that says so, the setting unchanged. Nothing is installed here,
  // so there is no set-up to offer instead.
  static std::optional<std::string> cameraRefusal(const CameraInputs& in);
  static std::optional<std::string> micRefusal(const MicInputs& in);

  MediaSetupRowsModel() = delete;
};

}  // namespace tavrel
