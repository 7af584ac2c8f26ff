// The Mac's display layout as a client (or the Arrange Displays window) sees it, the rows of
// added and spare displays, the menu bar's Remove All Now, and giving added displays back to a
// person who starts using the Mac while no device needs them.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

namespace {

Task<void> nothing() { co_return; }

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A point size as a whole number; a size that is not finite or does not fit reads as 0.
long long wholePoints(double value) {
  if (!std::isfinite(value) || std::abs(value) > 1e9) return 0;
  return std::llround(value);
}

std::uint32_t pixelField(double value) {
  if (!std::isfinite(value) || value < 0 || value > 4294967295.0) return 0;
  return static_cast<std::uint32_t>(std::llround(value));
}

}  // namespace

// ------------------------------------------------------------------ entries

std::string SessionCaptureManager::displayName(const DisplayScreen& screen, std::uint32_t displayID) {
  auto s = service();
  if (!s) return {};
  if (const auto* added = s->addedDisplays().displayWithID(displayID)) return added->name;
  const std::string name = trimmed(screen.name);
  const Size shape{screen.frame.width, screen.frame.height};
  if (env_.pool->memberDisplayIDs().contains(displayID)) {
    if (s->headlessDisplay()->virtualDisplayID() == displayID) macOwnScreenShapes_[displayID] = shape;
    if (env_.displays) {
      for (auto online : onlineInPlatformOrder()) {
        if (env_.displays->mirrorsDisplay(online) != displayID) continue;
        if (auto known = macOwnScreenNames_.find(online); known != macOwnScreenNames_.end()) return known->second;
        break;
      }
    }
    return name;
  }
  if (!name.empty()) macOwnScreenNames_[displayID] = name;
  macOwnScreenShapes_[displayID] = shape;
  return name;
}

std::vector<MacDisplayEntry> SessionCaptureManager::macDisplays(std::optional<HostClientID> client) {
  requireOn(main());
  std::vector<MacDisplayEntry> entries;
  auto s = service();
  if (!s || !env_.displays) return entries;
  const std::optional<std::string> device = client ? deviceKey(*s, *client) : std::nullopt;
  const std::uint32_t mainID = env_.displays->mainDisplayID();
  const std::set<std::uint32_t> shown = client ? s->viewedDisplayIDs() : std::set<std::uint32_t>{};
  const auto spares = env_.pool->spareDisplayIDs();
  const auto members = env_.pool->memberDisplayIDs();
  const auto headless = s->headlessDisplay()->virtualDisplayID();
  for (const auto& screen : env_.displays->screens()) {
    const std::uint32_t id = screen.id;
    if (id == kNoDisplay || spares.contains(id)) continue;
    const auto bounds = env_.displays->bounds(id).value_or(screen.frame);
    const auto mode = env_.displays->currentModePixelSize(id);
    MacDisplayEntry entry;
    entry.displayID = id;
    if (const auto* added = s->addedDisplays().displayWithID(id)) {
      entry.kindRaw = static_cast<std::uint8_t>(device && added->key.device == *device
                                                    ? MacDisplayEntry::Kind::thisDevice
                                                    : MacDisplayEntry::Kind::otherDevice);
      entry.number = added->key.number;
      if (id == mainID) entry.flags |= MacDisplayEntry::mainFlag;
      if (added->useAsDisplay) entry.flags |= MacDisplayEntry::useAsDisplayFlag;
    } else {
      entry.kindRaw = static_cast<std::uint8_t>(MacDisplayEntry::Kind::macOwn);
      if (id == mainID) entry.flags |= MacDisplayEntry::mainFlag;
    }
    if (shown.contains(id)) entry.flags |= MacDisplayEntry::shownByDeviceFlag;
    if (s->showsOnBuiltInDisplay(id)) entry.flags |= MacDisplayEntry::builtInFlag;
    if (headless && (id == *headless || (members.contains(id) && env_.displays->mirrorsDisplay(*headless) == id))) {
      entry.flags |= MacDisplayEntry::standInFlag;
    }
    const std::string name = displayName(screen, id);
    entry.name = name.empty() ? "Display" : name;
    entry.x = bounds.x;
    entry.y = bounds.y;
    entry.width = bounds.width;
    entry.height = bounds.height;
    entry.pixelWidth = mode ? static_cast<std::uint32_t>(std::max(mode->width, 0)) : pixelField(bounds.width);
    entry.pixelHeight = mode ? static_cast<std::uint32_t>(std::max(mode->height, 0)) : pixelField(bounds.height);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<Size> SessionCaptureManager::displayShapes(const std::vector<MacDisplayEntry>& entries) {
  auto s = service();
  if (!s) return std::nullopt;
  const MacDisplayEntry* own = nullptr;
  for (const auto& entry : entries) {
    if (entry.kind() != MacDisplayEntry::Kind::macOwn) continue;
    if (!own) own = &entry;
    if (entry.isMain()) {
      own = &entry;
      break;
    }
  }
  if (!own) return std::nullopt;
  if (!env_.pool->memberDisplayIDs().contains(own->displayID) ||
      s->headlessDisplay()->virtualDisplayID() == own->displayID) {
    return Size{own->width, own->height};
  }
  if (!env_.displays) return std::nullopt;
  for (auto online : onlineInPlatformOrder()) {
    if (env_.displays->mirrorsDisplay(online) != own->displayID) continue;
    if (auto shape = macOwnScreenShapes_.find(online); shape != macOwnScreenShapes_.end()) return shape->second;
    return std::nullopt;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ rows

SessionCaptureManagement::AddedDisplayRow SessionCaptureManager::addedDisplayRow(
    const AddedDisplays::Display& display) {
  static constexpr std::string_view kNoBreak = "\u00a0";
  std::string detail = display.deviceName + " · " + std::to_string(wholePoints(display.shape.points.width)) +
                       std::string(kNoBreak) + "×" + std::string(kNoBreak) +
                       std::to_string(wholePoints(display.shape.points.height));
  if (display.useAsDisplay) detail += " · Use\u00a0as\u00a0a\u00a0Display";
  return {display.key.device + "#" + std::to_string(display.key.number), display.key.device, display.key.number,
          display.name, detail};
}

void SessionCaptureManager::refreshSpareDisplayRows() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  std::vector<CaptureManagerContext::SpareDisplayRow> rows;
  bool standInInUse = false;
  for (const auto& member : env_.pool->poolMembers()) {
    if (member.isSpare) {
      std::string name;
      if (env_.displays) {
        if (auto record = env_.displays->display(member.displayID)) name = record->name;
      }
      rows.push_back({member.displayID, name});
    } else if (member.role == VirtualDisplayPool::Role::standIn) {
      standInInUse = true;
    }
  }
  const bool canRemove = !rows.empty() && !standInInUse;
  s->setSpareDisplayRows(std::move(rows), canRemove);
}

Task<void> SessionCaptureManager::removeAddedDisplayFromMenuBar(AddedDisplayRow row) {
  auto s = service();
  if (!s) co_return;
  s->addedDisplays().remove({row.device, row.number}, "Remove in TavrelMac's menu bar", true);
}

void SessionCaptureManager::removeAllNowAtMac() {
  requireOn(main());
  auto s = service();
  if (!s || !s->canRemoveEveryDisplay()) return;
  std::set<std::uint32_t> spares;
  for (const auto& member : env_.pool->poolMembers()) {
    if (member.isSpare) spares.insert(member.displayID);
  }
  TavrelLogSink::emit("TavrelMac:added displays — Remove All Now at the Mac: %d added, %d kept for reuse, fit=%d",
                      static_cast<std::int64_t>(s->addedDisplays().displays.size()),
                      static_cast<std::int64_t>(spares.size()),
                      static_cast<std::int64_t>(s->fitScreen()->activeOwner() ? 1 : 0));
  s->fitScreen()->end("Remove All Now at this computer",
                    "Tavrel’s displays were removed at this computer. Choose Fill the Screen again to fill this "
                    "screen.");
  std::weak_ptr<SessionCaptureManager> weak = weakSelf();
  s->enqueueAddedDisplayChange("Remove All Now at this computer", false, [weak]() -> Task<void> {
    auto self = weak.lock();
    auto service = self ? self->service() : nullptr;
    if (!service) return nothing();
    auto& added = service->addedDisplays();
    std::vector<AddedDisplays::Key> keys;
    for (const auto& [key, display] : added.displays) keys.push_back(key);
    for (const auto& key : keys) added.remove(key, "Remove All Now in TavrelMac's menu bar", true);
    std::set<std::uint32_t> kept;
    for (const auto& member : self->env_.pool->poolMembers()) {
      if (member.isSpare) kept.insert(member.displayID);
    }
    TavrelLogSink::emit("TavrelMac:added displays — Remove All Now done: %d display(s) left in the pool, %d kept for "
                        "reuse",
                        static_cast<std::int64_t>(self->env_.pool->memberDisplayIDs().size()),
                        static_cast<std::int64_t>(kept.size()));
    return nothing();
  });
}

// ------------------------------------------------------------------ giving displays back

bool SessionCaptureManager::hasRecentAuthorisedDevice() {
  auto s = service();
  if (!s) return false;
  if (!s->authorizedClients().empty()) return true;
  return s->lastAuthorizedPeerLeftAt() && wallNow() - *s->lastAuthorizedPeerLeftAt() < kRecentDeviceSeconds;
}

void SessionCaptureManager::giveDisplaysBackToLocalUser() {
  requireOn(main());
  auto s = service();
  if (!s || s->addedDisplays().displays.empty() || s->curtain()->isShowing() || addedDisplayGiveBackQueued_) return;
  std::weak_ptr<SessionCaptureManager> weak = weakSelf();
  if (hasRecentAuthorisedDevice()) {
    const double now = wallNow();
    const auto keptLine = s->lastAddedDisplaysKeptLine();
    if (!keptLine || now - *keptLine >= kRecentDeviceSeconds) {
      s->setLastAddedDisplaysKeptLine(now);
      TavrelLogSink::emit("TavrelMac:added displays — kept for the person at this Mac: %@",
                          std::string(s->authorizedClients().empty() ? "a device left less than a minute ago"
                                                                   : "a device is connected"));
    }
    if (!s->addedDisplays().isMainDisplayAdded()) return;
    addedDisplayGiveBackQueued_ = true;
    s->enqueueAddedDisplayChange("main given back for local use", false, [weak]() -> Task<void> {
      auto self = weak.lock();
      auto service = self ? self->service() : nullptr;
      if (!service) return nothing();
      auto& added = service->addedDisplays();
      if (added.isMainDisplayAdded()) {
        added.handOverMainDisplay(self->env_.displays ? self->env_.displays->mainDisplayID() : 0);
        TavrelLogSink::emit("TavrelMac:added displays — main handed back to this Mac's own screen for the person here");
      }
      self->addedDisplayGiveBackQueued_ = false;
      return nothing();
    });
    return;
  }
  addedDisplayGiveBackQueued_ = true;
  s->enqueueAddedDisplayChange("given back for local use", false, [weak]() -> Task<void> {
    auto self = weak.lock();
    auto service = self ? self->service() : nullptr;
    if (!service) return nothing();
    // A removal decided earlier looks at the device window and the curtain again.
    if (!service->curtain()->isShowing() && !self->hasRecentAuthorisedDevice()) {
      const int removed = service->addedDisplays().removeAll("somebody is using this Mac");
      TavrelLogSink::emit("TavrelMac:added displays — %d removed for the person at this Mac, no device here",
                          static_cast<std::int64_t>(removed));
    }
    self->addedDisplayGiveBackQueued_ = false;
    return nothing();
  });
}

}  // namespace tavrel
