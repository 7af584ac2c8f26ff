#include "host/capture/permission_service.h"

#include "base/check.h"
#include "base/first_answer.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

PermissionService::PermissionService(Executor& main, ScreenCapture& capture, UserDefaults& defaults, Hooks hooks)
    : main_(main), capture_(capture), defaults_(defaults), hooks_(std::move(hooks)) {
  hasAskedForScreenRecording_ = defaults_.boolValue(kScreenRecordingAskedKey).value_or(false);
  refresh();
}

void PermissionService::assign(bool& field, bool value) {
  if (field == value) return;
  field = value;
  if (onChange_) onChange_();
}

void PermissionService::refresh() {
  requireOn(main_);
  assign(hasScreenRecording_, capture_.preflightAccess() && !screenRecordingRefusedByCapture_);
  assign(hasAccessibility_, capture_.accessibilityTrusted());
  const auto audio = hooks_.audioPreflight ? hooks_.audioPreflight() : std::nullopt;
  assign(hasAudioRecording_, audio && *audio == 0);
}

Task<bool> PermissionService::probeScreenRecording() {
  requireOn(main_);
  if (!capture_.preflightAccess()) {
    refresh();
    co_return false;
  }
  using Answer = std::expected<ShareableContent, CaptureError>;
  FirstAnswer<Answer> answer(std::unexpected(CaptureError{}));
  capture_.fullContent([producer = answer.producer()](Answer content) { producer.settle(std::move(content)); });
  const auto content = co_await answer;
  if (content) {
    if (screenRecordingRefusedByCapture_) {
      TavrelLogSink::emit("TavrelMac:permissions screen recording probe recovered");
      assign(screenRecordingRefusedByCapture_, false);
    }
    refresh();
    co_return true;
  }
  noteCaptureRefusal(content.error(), "probe");
  co_return !screenRecordingRefusedByCapture_;
}

Task<bool> PermissionService::requestScreenRecording() {
  requireOn(main_);
  if (!hasAskedForScreenRecording_) {
    assign(hasAskedForScreenRecording_, true);
    (void)defaults_.setBool(kScreenRecordingAskedKey, true);
  }
  FirstAnswer<bool> granted(false);
  capture_.requestAccess([producer = granted.producer()](bool answer) { producer.settle(answer); });
  const bool answer = co_await granted;
  refresh();
  co_return answer && !screenRecordingRefusedByCapture_;
}

Task<void> PermissionService::requestScreenRecordingThenOpenSettings() {
  auto request = requestScreenRecording();
  co_await std::move(request);
  openScreenRecordingSettings();
}

void PermissionService::noteCaptureRefusal(const CaptureError& error, const std::string& source) {
  requireOn(main_);
  if (error.domain != kCaptureStreamErrorDomain || error.code != kCaptureUserDeclined) return;
  if (screenRecordingRefusedByCapture_) {
    refresh();
    return;
  }
  TavrelLogSink::emit("TavrelMac:permissions screen recording REFUSED by SCK source=%@ preflight=%d", source,
                      capture_.preflightAccess() ? 1 : 0);
  assign(screenRecordingRefusedByCapture_, true);
  refresh();
}

void PermissionService::openScreenRecordingSettings() {
  if (hooks_.openSettings) hooks_.openSettings("Privacy_ScreenCapture");
}

void PermissionService::openAccessibilitySettings() {
  if (hooks_.openSettings) hooks_.openSettings("Privacy_Accessibility");
}

void PermissionService::openPrivacySettings() {
  if (hooks_.openSettings) hooks_.openSettings("Privacy");
}

void PermissionService::openFullDiskAccessSettings() {
  if (hooks_.openSettings && !hooks_.openSettings("Privacy_AllFiles")) hooks_.openSettings("Privacy");
}

}  // namespace tavrel
