#include "host/services/desktop_app_actions.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/mac_app_action.h"

namespace tavrel {

namespace {

std::string actionName(MacAppAction action) {
  switch (action) {
    case MacAppAction::hide: return "hide";
    case MacAppAction::quit: return "quit";
    case MacAppAction::appWindows: return "appWindows";
  }
  return "?";
}

// The title of a report before the application is known.
std::string bareTitle(MacAppAction action) {
  switch (action) {
    case MacAppAction::hide: return "Hide";
    case MacAppAction::quit: return "Quit";
    case MacAppAction::appWindows: return "App Windows";
  }
  return "";
}

std::string namedTitle(MacAppAction action, const std::string& name) {
  if (action == MacAppAction::appWindows) return "App Windows";
  return bareTitle(action) + " " + name;
}

}  // namespace

std::shared_ptr<DesktopAppActions> DesktopAppActions::make(Executor& main, std::shared_ptr<Workspace> workspace) {
  return std::shared_ptr<DesktopAppActions>(new DesktopAppActions(main, std::move(workspace)));
}

void DesktopAppActions::perform(std::uint8_t rawAction, const std::string& bundleID, HostClientID client) {
  requireOn(main_);
  const auto action = fromRawValue<MacAppAction>(rawAction);
  const std::string peer = client.shortID();
  if (!action) {
    TavrelLogSink::emit("TavrelMac:app action=%d unknown id=%@ peer=%@ — ignored", static_cast<int>(rawAction),
                        bundleID, peer);
    return;
  }
  const std::string verb = actionName(*action);
  if (isScreenLocked && isScreenLocked()) {
    TavrelLogSink::emit("TavrelMac:app %@ id=%@ refused peer=%@ — screen locked", verb, bundleID, peer);
    if (report) report(client, bundleID, bareTitle(*action), "The computer is locked.");
    return;
  }
  const auto app = runningApplication(bundleID);
  if (!app) {
    TavrelLogSink::emit("TavrelMac:app %@ miss id=%@ peer=%@ — not running", verb, bundleID, peer);
    return;
  }
  const std::string name = app->localizedName.empty() ? bundleID : app->localizedName;
  if (app->pid == workspace_->currentProcessID()) {
    TavrelLogSink::emit("TavrelMac:app %@ id=%@ refused peer=%@ — Tavrel's own", verb, bundleID, peer);
    if (report) report(client, bundleID, namedTitle(*action, name), "Tavrel can’t do that to itself.");
    return;
  }
  switch (*action) {
    case MacAppAction::hide: {
      const bool ok = workspace_->hide(app->pid);
      TavrelLogSink::emit("TavrelMac:app hide id=%@ ok=%d peer=%@", bundleID, ok ? 1 : 0, peer);
      return;
    }
    case MacAppAction::quit: {
      if (bundleID == "com.apple.finder") {
        if (report) report(client, bundleID, namedTitle(*action, name), "The desktop's file manager can't be quit.");
        return;
      }
      const bool asked = workspace_->terminate(app->pid);
      TavrelLogSink::emit("TavrelMac:app quit id=%@ asked=%d peer=%@", bundleID, asked ? 1 : 0, peer);
      if (!asked && report) report(client, bundleID, namedTitle(*action, name), name + " did not quit.");
      return;
    }
    case MacAppAction::appWindows:
      showWindows(*app, name, client);
      return;
  }
}

void DesktopAppActions::showWindows(const RunningApplication& app, const std::string& name, HostClientID client) {
  FrontWait wait{client, app.bundleIdentifier, name, app.pid, false, now()};
  wait.wasFront = isFront(app.pid);
  if (!wait.wasFront && activate) activate(app.bundleIdentifier, false);
  checkFront(std::move(wait));
}

// Polls on the main actor: the application came forward, or the limit passed.
void DesktopAppActions::checkFront(FrontWait wait) {
  if (isFront(wait.pid)) {
    finishFront(wait, true);
    return;
  }
  if (now() - wait.startedAt >= kFrontLimit) {
    finishFront(wait, false);
    return;
  }
  main_.postAfter(kFrontPoll, [weak = weak_from_this(), wait = std::move(wait)]() mutable {
    if (auto self = weak.lock()) self->checkFront(std::move(wait));
  });
}

void DesktopAppActions::finishFront(const FrontWait& wait, bool cameForward) {
  const double elapsed = (now() - wait.startedAt) * 1000.0;
  const std::string peer = wait.client.shortID();
  if (!cameForward) {
    TavrelLogSink::emit("TavrelMac:app appWindows id=%@ FAILED peer=%@ — not in front after %.0f ms", wait.bundleID,
                        peer, elapsed);
    if (report) {
      report(wait.client, wait.bundleID, "App Windows", wait.name + " didn’t come forward, so its windows weren’t shown.");
    }
    return;
  }
  if (isScreenLocked && isScreenLocked()) {
    TavrelLogSink::emit("TavrelMac:app appWindows id=%@ refused peer=%@ — locked while it came forward", wait.bundleID,
                        peer);
    return;
  }
  // Every window of the application, not only the one in front: this desktop's way of
  // showing an application's windows.
  workspace_->showWindows(wait.pid);
  TavrelLogSink::emit("TavrelMac:app appWindows id=%@ ok wasFront=%d ms=%.0f peer=%@", wait.bundleID,
                      wait.wasFront ? 1 : 0, elapsed, peer);
}

std::optional<RunningApplication> DesktopAppActions::runningApplication(const std::string& bundleID) const {
  if (bundleID.empty() || !workspace_) return std::nullopt;
  std::optional<RunningApplication> first;
  for (const auto& app : workspace_->runningApplications()) {
    if (app.bundleIdentifier != bundleID) continue;
    if (app.activationPolicy == ActivationPolicy::regular) return app;
    if (!first) first = app;
  }
  return first;
}

bool DesktopAppActions::isFront(ProcessID pid) const {
  const auto front = workspace_->frontmostApplication();
  return front && front->pid == pid;
}

}  // namespace tavrel
