#include "host/services/accessibility_context_menus.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_message.h"

namespace tavrel {

namespace {

constexpr const char* kNotClosedText = "The menu could not be closed from here; it is still open on the computer.";

}  // namespace

std::shared_ptr<AccessibilityContextMenus> AccessibilityContextMenus::make(Environment environment) {
  return std::shared_ptr<AccessibilityContextMenus>(new AccessibilityContextMenus(std::move(environment)));
}

AccessibilityContextMenus::AccessibilityContextMenus(Environment environment)
    : mainActor_(environment.mainActor),
      arm_(environment.arm),
      worker_(std::make_shared<Worker>(Worker{std::move(environment.workspace), std::move(environment.accessibility),
                                              &environment.mainActor.clock()})),
      queue_(environment.queues.makeQueue("quolm.tavrel.contextmenus")),
      lookTimer_(environment.mainActor) {}

AccessibilityContextMenus::~AccessibilityContextMenus() = default;

AXElement AccessibilityContextMenus::openContextMenu(Accessibility& ax, ProcessID pid) {
  const AXElement app = ax.application(pid);
  ax.setMessagingTimeout(app, HostMenuBarReader::elementTimeout);
  for (const auto& child : axChildren(ax, app, "AXChildren")) {
    if (!child) continue;
    ax.setMessagingTimeout(child, HostMenuBarReader::elementTimeout);
    if (axString(ax, child, "AXRole") == "AXMenu" && HostMenuBarReader::isContextMenu(ax, child)) return child;
  }
  return nullptr;
}

void AccessibilityContextMenus::deliver(const TavrelMessage& message, HostClientID client) {
  if (send) send(message, client);
}

void AccessibilityContextMenus::updateWatching() {
  if (enabled_.empty() && !open_) {
    lookTimer_.cancel();
    return;
  }
  if (lookTimer_.isScheduled()) return;
  lookTimer_.schedule(lookInterval, lookInterval, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->look();
  });
}

void AccessibilityContextMenus::setEnabled(bool enabled, HostClientID client) {
  requireOn(mainActor_);
  TavrelLogSink::emit("TavrelMac:contextmenu mirroring %@ peer=%@", enabled ? "on" : "off", client.shortID());
  if (enabled) {
    enabled_.insert(client);
  } else {
    enabled_.erase(client);
    if (open_ && open_->client == client) close("", false);
  }
  updateWatching();
}

void AccessibilityContextMenus::stopAll() {
  requireOn(mainActor_);
  enabled_.clear();
  open_.reset();
  lookTimer_.cancel();
}

void AccessibilityContextMenus::peerDropped(HostClientID client) {
  requireOn(mainActor_);
  enabled_.erase(client);
  if (open_ && open_->client == client) {
    // Nobody is left to choose from it: it is put away on the desktop too.
    queue_->post([worker = worker_, menu = open_->menu] { worker->accessibility->performAction(menu, "AXCancel"); });
    open_.reset();
  }
  updateWatching();
}

void AccessibilityContextMenus::look() {
  requireOn(mainActor_);
  if (looking_) return;
  if (open_) return checkStillOpen();
  std::optional<HostClientID> peer;
  double stampedAt = 0;
  {
    const std::lock_guard lock(arm_.lock);
    peer = arm_.peer;
    stampedAt = arm_.stampedAt;
  }
  if (!peer || !enabled_.contains(*peer)) return;
  if (mainActor_.clock().monotonicNow() - stampedAt > armWindow) return;
  if (isScreenLocked && isScreenLocked()) return;
  lookForNewMenu(*peer);
}

void AccessibilityContextMenus::lookForNewMenu(HostClientID client) {
  looking_ = true;
  queue_->post([worker = worker_, weak = weak_from_this(), main = mainActor_.weak(), client] {
    std::optional<Sighting> sighting;
    if (const auto front = worker->workspace->frontmostApplication()) {
      if (AXElement menu = openContextMenu(*worker->accessibility, front->pid)) {
        auto reading = HostMenuBarReader::readMenu(*worker->accessibility, *worker->clock, menu);
        const std::string name = front->localizedName.empty() ? front->bundleIdentifier : front->localizedName;
        sighting = Sighting{std::move(menu), front->pid, front->bundleIdentifier, name, std::move(reading)};
      }
    }
    main.post([weak, client, sighting = std::move(sighting)]() mutable {
      const auto self = weak.lock();
      if (!self) return;
      self->looking_ = false;
      if (sighting && !sighting->reading.items.empty() && self->enabled_.contains(client)) {
        self->show(client, std::move(*sighting));
      }
    });
  });
}

void AccessibilityContextMenus::show(HostClientID client, Sighting sighting) {
  {
    // One right click opens one menu.
    const std::lock_guard lock(arm_.lock);
    if (arm_.peer == client) arm_.peer.reset();
  }
  const std::uint32_t token = ++lastToken_ == 0 ? ++lastToken_ : lastToken_;
  TavrelLogSink::emit("TavrelMac:contextmenu shown token=%u items=%d ms=%.0f truncated=%d peer=%@", token,
                      static_cast<int>(sighting.reading.itemCount), sighting.reading.milliseconds,
                      sighting.reading.truncated ? 1 : 0, client.shortID());
  open_ = OpenMenu{token, client, sighting.menu, sighting.pid, sighting.appName};
  deliver(msg::HostContextMenu{HostContextMenu{token, sighting.bundleID, sighting.appName,
                                               std::move(sighting.reading.items)}},
          client);
  updateWatching();
}

void AccessibilityContextMenus::checkStillOpen() {
  looking_ = true;
  queue_->post([worker = worker_, weak = weak_from_this(), main = mainActor_.weak(), pid = open_->pid,
                token = open_->token] {
    const bool stillOpen = openContextMenu(*worker->accessibility, pid) != nullptr;
    main.post([weak, token, stillOpen] {
      const auto self = weak.lock();
      if (!self) return;
      self->looking_ = false;
      if (!stillOpen && self->open_ && self->open_->token == token) self->close("", true);
    });
  });
}

void AccessibilityContextMenus::close(const std::string& reason, bool tellClient) {
  if (!open_) return;
  const OpenMenu closing = std::move(*open_);
  open_.reset();
  TavrelLogSink::emit("TavrelMac:contextmenu closed token=%u peer=%@", closing.token, closing.client.shortID());
  if (tellClient) deliver(msg::ContextMenuClosed{closing.token, reason}, closing.client);
  updateWatching();
}

void AccessibilityContextMenus::press(std::uint32_t token, const std::vector<std::uint16_t>& path,
                                      const std::vector<std::string>& titles, HostClientID client) {
  requireOn(mainActor_);
  if (!open_ || open_->token != token || open_->client != client) {
    // A menu that is gone, or another client's: the client's copy is stale.
    deliver(msg::ContextMenuClosed{token, "That menu is no longer open."}, client);
    return;
  }
  const std::string item = titles.empty() ? std::string() : titles.back();
  queue_->post([worker = worker_, weak = weak_from_this(), main = mainActor_.weak(), menu = open_->menu, path, titles,
                item, token, client, app = open_->appName] {
    const auto outcome = HostMenuBarReader::press(*worker->accessibility, path, titles, menu);
    main.post([weak, outcome, item, token, client, app] {
      const auto self = weak.lock();
      if (!self) return;
      TavrelLogSink::emit("TavrelMac:contextmenu press token=%u outcome=%@ peer=%@", token, outcome.description(),
                          client.shortID());
      if (!self->open_ || self->open_->token != token) return;
      using Kind = HostMenuBarReader::PressOutcome::Kind;
      std::string reason;
      switch (outcome.kind) {
        case Kind::pressed: break;
        case Kind::disabled: reason = "“" + item + "” isn’t available in " + app + " right now."; break;
        case Kind::refused: reason = "“" + item + "” isn’t a command Tavrel can choose."; break;
        case Kind::changed:
        case Kind::noMenuBar: reason = app + "’s menu has changed since it was read."; break;
        case Kind::failed: reason = app + " did not accept “" + item + "”."; break;
      }
      // A pressed item closes its menu; a press that did not go through leaves it open.
      if (reason.empty()) {
        self->close("", true);
      } else {
        self->deliver(msg::ContextMenuClosed{token, reason}, client);
        self->open_.reset();
        self->updateWatching();
      }
    });
  });
}

void AccessibilityContextMenus::dismiss(std::uint32_t token, HostClientID client) {
  requireOn(mainActor_);
  if (!open_ || open_->token != token || open_->client != client) return;
  queue_->post([worker = worker_, weak = weak_from_this(), main = mainActor_.weak(), menu = open_->menu, token] {
    const AXError error = worker->accessibility->performAction(menu, "AXCancel");
    main.post([weak, token, error] {
      const auto self = weak.lock();
      if (!self || !self->open_ || self->open_->token != token) return;
      self->close(error == AXError::success ? "" : kNotClosedText, true);
    });
  });
}

}  // namespace tavrel
