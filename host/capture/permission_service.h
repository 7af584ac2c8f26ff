#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/task.h"
#include "platform/capture/screen_capture.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

// The host's view of the approvals it needs: screen capture, accessibility (input
// injection) and system-audio capture. A capture the backend refused as declined by the
// user overrides the backend's own preflight until a live probe succeeds again. Main actor
// only; observers hear of every change of a property (not of writes of the same value).
class PermissionService {
 public:
  static constexpr const char* kScreenRecordingAskedKey = "quolm.tavrel.screenRecordingAsked";

  struct Hooks {
    // The system-audio capture preflight: 0 is granted; none when it is unavailable.
    std::function<std::optional<int>()> audioPreflight;
    // Shows a privacy settings pane by its anchor ("Privacy_ScreenCapture", "Privacy_Accessibility",
    // "Privacy", "Privacy_AllFiles"); answers false when it cannot.
    std::function<bool(std::string anchor)> openSettings;
  };

  // Made on the main actor (it reads the platform's answers at once).
  PermissionService(Executor& main, ScreenCapture& capture, UserDefaults& defaults, Hooks hooks = {});

  bool hasScreenRecording() const { return hasScreenRecording_; }
  bool hasAccessibility() const { return hasAccessibility_; }
  bool hasAudioRecording() const { return hasAudioRecording_; }
  bool screenRecordingRefusedByCapture() const { return screenRecordingRefusedByCapture_; }
  bool hasAskedForScreenRecording() const { return hasAskedForScreenRecording_; }

  // Called after each change of a property; set once.
  void setOnChange(std::function<void()> observer) { onChange_ = std::move(observer); }

  void refresh();
  // A live check that capture answers. Runs on the main actor; the service must outlive it.
  Task<bool> probeScreenRecording();
  Task<bool> requestScreenRecording();
  Task<void> requestScreenRecordingThenOpenSettings();
  void noteCaptureRefusal(const CaptureError& error, const std::string& source);

  void openScreenRecordingSettings();
  void openAccessibilitySettings();
  void openPrivacySettings();
  void openFullDiskAccessSettings();

 private:
  void assign(bool& field, bool value);

  Executor& main_;
  ScreenCapture& capture_;
  UserDefaults& defaults_;
  Hooks hooks_;
  std::function<void()> onChange_;
  bool hasScreenRecording_ = false;
  bool hasAccessibility_ = false;
  bool hasAudioRecording_ = false;
  bool screenRecordingRefusedByCapture_ = false;
  bool hasAskedForScreenRecording_ = false;
};

}  // namespace tavrel
