#include "host/services/accessibility_menu_bar_service.h"

#include <numeric>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/unicode_text.h"
#include "core/protocol/tavrel_message.h"

namespace tavrel {

namespace {

constexpr const char* kLockedText = "Your computer is locked. Unlock it first, then open Menus again.";
constexpr const char* kUntrustedText =
    "Tavrel on the computer can’t reach the desktop’s accessibility bus (AT-SPI) to read menus. Install "
    "at-spi2-core there and log in again.";
constexpr const char* kGoneText = "That app is no longer open on the computer.";

std::string joinedPath(const std::vector<std::uint16_t>& path) {
  std::string out;
  for (const auto index : path) out += (out.empty() ? "" : ".") + std::to_string(index);
  return out;
}

std::string joinedTitles(const std::vector<std::string>& titles) {
  std::string out;
  for (const auto& title : titles) out += (out.empty() ? "" : " › ") + title;
  return out;
}

}  // namespace

std::shared_ptr<AccessibilityMenuBarService> AccessibilityMenuBarService::make(Environment environment) {
  return std::shared_ptr<AccessibilityMenuBarService>(new AccessibilityMenuBarService(std::move(environment)));
}

AccessibilityMenuBarService::AccessibilityMenuBarService(Environment environment)
    : mainActor_(environment.mainActor),
      workspace_(std::move(environment.workspace)),
      worker_(std::make_shared<Worker>(
          Worker{std::move(environment.accessibility), environment.clock ? environment.clock : &Clock::system()})),
      spaceCount_(std::move(environment.spaceCount)),
      queue_(environment.queues.makeQueue("quolm.tavrel.menus")) {}

AccessibilityMenuBarService::~AccessibilityMenuBarService() = default;

std::optional<int> AccessibilityMenuBarService::spaceCount(std::uint32_t displayID) const {
  return spaceCount_ ? spaceCount_(displayID) : std::nullopt;
}

std::optional<RunningApplication> AccessibilityMenuBarService::runningApp(const std::string& bundleID) const {
  if (bundleID.empty()) return workspace_->frontmostApplication();
  for (auto& app : workspace_->runningApplications()) {
    if (app.bundleIdentifier == bundleID) return app;
  }
  return std::nullopt;
}

void AccessibilityMenuBarService::deliver(const TavrelMessage& message, HostClientID client) {
  if (send) send(message, client);
}

void AccessibilityMenuBarService::refuseReading(const std::string& bundleID, HostClientID client,
                                                const std::string& text) {
  TavrelLogSink::emit("TavrelMac:menus read id=%@ refused peer=%@ — %@", loggableText(bundleID), client.shortID(),
                      text);
  deliver(msg::HostMenuBar{HostMenuBar{bundleID, "", {}, text}}, client);
}

void AccessibilityMenuBarService::readMenuBar(const std::string& bundleID, HostClientID client) {
  requireOn(mainActor_);
  if (isScreenLocked && isScreenLocked()) return refuseReading(bundleID, client, kLockedText);
  if (!worker_->accessibility->isProcessTrusted()) return refuseReading(bundleID, client, kUntrustedText);
  const auto app = runningApp(bundleID);
  if (!app) return refuseReading(bundleID, client, kGoneText);
  const std::string name = app->localizedName.empty() ? bundleID : app->localizedName;
  const auto front = workspace_->frontmostApplication();
  const bool isFront = front && front->pid == app->pid;
  queue_->post([worker = worker_, weak = weak_from_this(), main = mainActor_.weak(), pid = app->pid, bundleID, name,
                isFront, client] {
    auto reading = HostMenuBarReader::readMenus(*worker->accessibility, *worker->clock, pid, bundleID, name);
    main.post([weak, reading = std::move(reading), isFront, client] {
      const auto self = weak.lock();
      if (!self) return;
      const auto& bar = reading.menuBar;
      TavrelLogSink::emit("TavrelMac:menus read id=%@ menus=%d items=%d ms=%.0f truncated=%d front=%d peer=%@%@",
                          loggableText(bar.bundleID), static_cast<int>(bar.menus.size()),
                          static_cast<int>(reading.itemCount), reading.milliseconds, reading.truncated ? 1 : 0,
                          isFront ? 1 : 0, client.shortID(), bar.reason.empty() ? "" : " reason=" + bar.reason);
      self->deliver(msg::HostMenuBar{bar}, client);
    });
  });
}

void AccessibilityMenuBarService::pressItem(const std::string& bundleID, const std::vector<std::uint16_t>& path,
                                            const std::vector<std::string>& titles, HostClientID client) {
  requireOn(mainActor_);
  const std::string item = titles.empty() ? std::string() : titles.back();
  if (isScreenLocked && isScreenLocked()) {
    TavrelLogSink::emit("TavrelMac:menus press id=%@ refused peer=%@ — screen locked", loggableText(bundleID),
                        client.shortID());
    return deliver(msg::MenuItemState{bundleID, item, kLockedText}, client);
  }
  const auto app = runningApp(bundleID);
  if (!app) return deliver(msg::MenuItemState{bundleID, item, kGoneText}, client);
  const std::string name = app->localizedName.empty() ? bundleID : app->localizedName;
  const auto front = workspace_->frontmostApplication();
  const bool isFront = front && front->pid == app->pid;
  double pause = 0;
  if (!isFront) {
    if (activate) activate(bundleID, false);
    pause = activationPause;
  }
  queue_->postAfter(pause, [worker = worker_, weak = weak_from_this(), main = mainActor_.weak(), pid = app->pid,
                            bundleID, path, titles, item, name, isFront, client] {
    const double began = worker->clock->monotonicNow();
    const auto outcome = HostMenuBarReader::pressMenuBarItem(*worker->accessibility, pid, path, titles);
    const double milliseconds = (worker->clock->monotonicNow() - began) * 1000;
    main.post([weak, bundleID, path, titles, item, name, isFront, client, outcome, milliseconds] {
      const auto self = weak.lock();
      if (!self) return;
      TavrelLogSink::emit("TavrelMac:menus press id=%@ path=%@ item=%@ outcome=%@ ms=%.0f activated=%d peer=%@",
                          loggableText(bundleID), joinedPath(path), loggableText(joinedTitles(titles)),
                          outcome.description(), milliseconds, isFront ? 0 : 1, client.shortID());
      if (auto text = reason(outcome, item, name)) self->deliver(msg::MenuItemState{bundleID, item, *text}, client);
    });
  });
}

std::optional<std::string> AccessibilityMenuBarService::reason(const HostMenuBarReader::PressOutcome& outcome,
                                                               const std::string& item, const std::string& app) {
  using Kind = HostMenuBarReader::PressOutcome::Kind;
  switch (outcome.kind) {
    case Kind::pressed: return std::nullopt;
    case Kind::disabled: return "“" + item + "” isn’t available in " + app + " right now.";
    case Kind::changed:
      return app + "’s menus have changed since they were read. " + "Open Menus again to see them as they are now.";
    case Kind::refused: return "“" + item + "” isn’t a command Tavrel can choose.";
    case Kind::noMenuBar: return "The computer could not read " + app + "’s menus.";
    case Kind::failed: return app + " did not accept “" + item + "”.";
  }
  return std::nullopt;
}

}  // namespace tavrel
