#include "host/ui/setup/media_setup_rows_model.h"

namespace tavrel {

namespace {

constexpr std::string_view kSoundInfo =
    "Lets you hear this computer’s sound on your device. You turn it on from your device, in Tavrel’s Controls "
    "panel. Tavrel records the sound through PipeWire, so PipeWire has to be running for this user. ";

constexpr std::string_view kCameraInfo =
    "Lets apps on this computer — browsers, meeting apps and others that read cameras through PipeWire — use your "
    "device’s camera. It shows up in them as “Tavrel Camera”: pick it there, then turn on the camera on your device "
    "too, in Tavrel’s Controls → Sound and Camera → Camera. Your device’s camera is only on while an app here is "
    "using it. Turning this on adds Tavrel Camera to this computer’s PipeWire; nothing needs installing. Turning it "
    "off later doesn’t remove anything — Remove… below does.";

constexpr std::string_view kMicInfo =
    "Lets apps on this computer — browsers, meeting apps and others — use your device’s microphone. It shows up in "
    "them as “Tavrel Microphone”. The first time you turn this on, Tavrel adds it to this computer’s PipeWire and "
    "makes it the default input; no password is asked. Turning it off later doesn’t remove anything — Remove… below "
    "does.";

}  // namespace

MediaSetupRowsModel::Row MediaSetupRowsModel::soundRow(const SoundInputs& in) {
  Row row{.key = "macSound", .title = "Computer Sound", .granted = in.canCapture, .busy = in.busy};
  // Without a sound server there is nothing to capture: the permission reads as not there yet.
  if (in.busy) {
    row.caption = kWorking;
  } else if (in.canCapture) {
    row.caption = "Your device turns it on, in its Controls panel.";
  } else {
    row.caption = "Needs PipeWire · not running for this user.";
  }
  row.info = std::string(kSoundInfo) +
             (in.canCapture ? "It’s running."
                            : "Start it with “systemctl --user start pipewire wireplumber”; this row checks again "
                              "when it shows.");
  return row;
}

MediaSetupRowsModel::Row MediaSetupRowsModel::cameraRow(const CameraInputs& in) {
  Row row{.key = "camera", .title = "Camera", .info = std::string(kCameraInfo), .on = cameraOn(in),
          .granted = cameraReady(in), .busy = in.busy, .failure = in.failure};
  if (in.busy) {
    row.caption = kWorking;
  } else if (!cameraReady(in)) {
    row.caption = "Set up, but this computer’s PipeWire isn’t showing it to Tavrel yet. Turn Camera on to check again.";
    row.tint = Tint::orange;
  } else {
    row.caption = row.on ? "Apps on this computer can pick Tavrel Camera." : "Set up and ready.";
  }
  return row;
}

MediaSetupRowsModel::Row MediaSetupRowsModel::micRow(const MicInputs& in) {
  Row row{.key = "microphone", .title = "Microphone", .info = std::string(kMicInfo), .on = in.allowed,
          .granted = in.devicePresent, .busy = in.busy, .failure = in.failure};
  if (in.busy) {
    row.caption = kWorking;
  } else if (!in.devicePresent) {
    row.caption =
        "Set up, but this computer’s PipeWire isn’t showing it yet. Turn Microphone on to try again, or restart "
        "PipeWire if it keeps happening.";
    row.tint = Tint::orange;
  } else {
    row.caption = in.allowed ? "Apps on this computer can pick Tavrel Microphone." : "Set up and ready.";
  }
  return row;
}

std::optional<std::string> MediaSetupRowsModel::cameraRefusal(const CameraInputs& in) {
  if (cameraReady(in)) return std::nullopt;
  if (!in.accessAuthorized) return std::string(kCameraNeedsAccess);
  return std::string(
      "Tavrel Camera isn’t in this computer’s PipeWire yet. Check that PipeWire is running (systemctl --user start "
      "pipewire wireplumber), then turn Camera on again.");
}

std::optional<std::string> MediaSetupRowsModel::micRefusal(const MicInputs& in) {
  if (in.devicePresent) return std::nullopt;
  return std::string(kMicNotPublished);
}

}  // namespace tavrel
