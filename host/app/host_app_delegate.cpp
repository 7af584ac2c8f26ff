#include "host/app/host_app_delegate.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/host_session_service.h"

namespace tavrel {

std::shared_ptr<HostAppDelegate> HostAppDelegate::make(Environment environment) {
  TAVREL_CHECK(environment.mainActor != nullptr, "the delegate needs the main actor");
  std::shared_ptr<HostAppDelegate> delegate(new HostAppDelegate(std::move(environment)));
  delegate->self_ = delegate;
  return delegate;
}

void HostAppDelegate::applicationDidFinishLaunching() {
  requireOn(*env_.mainActor);
  if (env_.presenter && env_.resumeAfterRelaunch && env_.resumeAfterRelaunch()) {
    env_.presenter->openSettings(HostWindowPresenter::SettingsTab::soundAndCamera);
  }
  fallback_ = env_.mainActor->postAfter(kFallbackStartSeconds, [weak = self_] {
    if (const auto delegate = weak.lock()) delegate->startHostingIfLabelNeverAppeared();
  });
}

void HostAppDelegate::refreshAndStart(HostSessionService& session) {
  session.permissions->refresh();
  session.refreshNotificationSettings();
  session.startHostingWhenReady();
}

void HostAppDelegate::labelAppeared(const std::shared_ptr<HostSessionService>& session) {
  requireOn(*env_.mainActor);
  if (!session) return;
  session_ = session;
  refreshAndStart(*session);
  if (session->permissions->hasScreenRecording() && session->permissions->hasAccessibility()) return;
  setupWindow_.cancel();
  setupWindow_ = env_.mainActor->postAfter(kSetupWindowDelaySeconds, [presenter = env_.presenter] {
    if (presenter) presenter->openWindow("tavrel");
  });
}

void HostAppDelegate::startHostingIfLabelNeverAppeared() {
  requireOn(*env_.mainActor);
  if (hasSession()) return;
  const auto session = env_.currentSession ? env_.currentSession() : nullptr;
  if (!session) return;
  TavrelLogSink::emit("TavrelMac:menu bar label never appeared (screens=%d) \u2014 starting hosting from launch",
                      env_.screenCount ? env_.screenCount() : 0);
  session_ = session;
  refreshAndStart(*session);
}

void HostAppDelegate::applicationDidBecomeActive() {
  requireOn(*env_.mainActor);
  const auto session = session_.lock();
  if (!session) return;
  const bool neededAttention = session->needsAttention();
  refreshAndStart(*session);
  if (!neededAttention && session->needsAttention()) {
    TavrelLogSink::emit("TavrelMac:permissions mandatory item regressed \u2014 reopening setup");
    if (env_.presenter) env_.presenter->openWindow("tavrel");
  }
}

void HostAppDelegate::applicationWillTerminate() {
  requireOn(*env_.mainActor);
  fallback_.cancel();
  setupWindow_.cancel();
  const auto session = session_.lock();
  if (!session) return;
  session->sessionLogs->flushAndEnd();
  session->stopHosting();
  if (env_.giveBackDefaultInput) env_.giveBackDefaultInput();
  if (env_.drainKeyboardLanes) env_.drainKeyboardLanes();
}

}  // namespace tavrel
