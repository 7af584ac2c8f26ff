// Added displays as the session serves them: the works of the change queue for a client's add,
// reshape, remove and arrange, the wait for other display changes, the frame hold while a
// display is made, who watches each added display, and an added display brought back out of a
// mirror set.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

namespace {

Task<void> nothing() { co_return; }

// An added display another device shows as its own display is not reshaped or removed by
// someone else: that device would lose its screen under it.
bool refusedForAnotherDevice(const auto& display, const std::optional<std::string>& clientDevice,
                             HostClientID client, const std::string& action) {
  if (!display.useAsDisplay || display.key.device == clientDevice.value_or("")) return false;
  TavrelLogSink::emit("TavrelMac:client=%@ %@ of %@ refused — its device uses it as a display", client.shortID(),
                      action, display.name);
  return true;
}

}  // namespace

std::vector<std::shared_ptr<HostCaptureSurfacePort>> SessionCaptureManager::holdCaptureFrames() {
  std::vector<std::shared_ptr<HostCaptureSurfacePort>> held;
  auto s = service();
  if (!s) return held;
  std::vector<std::shared_ptr<HostCaptureSurfacePort>> surfaces{s->surface()};
  for (const auto& [id, capture] : sideCaptures_) {
    if (capture && capture->surface) surfaces.push_back(capture->surface);
  }
  for (auto& surface : surfaces) {
    bool holding = false;
    {
      std::lock_guard lock(surface->frameLock);
      holding = surface->holdingFrames;
    }
    if (holding) continue;
    surface->holdFrames();
    held.push_back(surface);
  }
  return held;
}

bool SessionCaptureManager::displayChangeInProgress() {
  auto s = service();
  if (!s) return false;
  if (s->fitScreen()->isEntering() || !fitEntersInFlight_.empty() || standInBuildInFlight_ ||
      displaySwitchTask_ != nullptr || pendingCaptureRetarget_.has_value() ||
      captureSuspendedForDisplayChange_ || s->isPreparingHeadlessDisplay()) {
    return true;
  }
  if (s->surface()->startState().starting) return true;
  for (const auto& [id, capture] : sideCaptures_) {
    if (capture && capture->surface && capture->surface->startState().starting) return true;
  }
  return false;
}

void SessionCaptureManager::refuseAddDisplay(HostClientID client, const AddDisplayRequest& request,
                                             const std::string& reason) {
  auto s = service();
  if (!s) return;
  TavrelLogSink::emit("TavrelMac:client=%@ addDisplay request=%u refused — %@", client.shortID(),
                      static_cast<std::uint64_t>(request.requestID), reason);
  s->send(msg::DisplayAnswer{DisplayAnswer{request.requestID, request.number, 0, false, reason}}, client);
}

Task<void> SessionCaptureManager::handleAddDisplay(AddDisplayRequest request, std::uint32_t pixelWidth,
                                                   std::uint32_t pixelHeight, HostClientID client) {
  auto keep = shared_from_this();
  auto s = service();
  if (!s) co_return;
  const auto device = deviceKey(*s, client);
  if (!device) co_return;
  std::optional<Point> place;
  if (request.place) place = Point{request.place->x, request.place->y};
  std::optional<std::uint16_t> number;
  if (request.number != 0) number = request.number;
  auto& added = s->addedDisplays();
  Task<AddedDisplays::AddResult> add =
      added.add(*device, deviceName(*s, client, "A device"), number, request.useAsDisplay,
                VirtualDisplayShape{Size{request.pointsWidth, request.pointsHeight}, pixelWidth, pixelHeight},
                place);
  s.reset();
  const auto result = co_await std::move(add);
  s = service();
  if (!s) co_return;
  if (!result) {
    using Kind = AddedDisplays::AddFailureKind;
    std::string reason = result.error().text;
    switch (result.error().kind) {
      case Kind::unsupported:
        reason = "This computer’s X server can’t add displays (it needs RandR 1.5 and room to grow its screen).";
        break;
      case Kind::displayGone:
        reason = "That display isn’t on this computer anymore.";
        break;
      case Kind::stillBeingMade:
        reason = "This computer is still making that display.";
        break;
      case Kind::failed:
        break;
    }
    refuseAddDisplay(client, request, reason);
    co_return;
  }
  if (result->useAsDisplay) s->setCurtain(false, s->holderKey(client));
  s->send(msg::DisplayAnswer{DisplayAnswer{request.requestID, result->key.number, result->displayID.value_or(0), true,
                                           ""}},
          client);
}

Task<void> SessionCaptureManager::handleReshapeDisplay(std::uint16_t number, VirtualDisplayShape shape,
                                                       HostClientID client) {
  auto keep = shared_from_this();
  auto s = service();
  if (!s) co_return;
  auto& added = s->addedDisplays();
  const auto* display = added.display(number);
  if (!display) co_return;
  if (refusedForAnotherDevice(*display, deviceKey(*s, client), client, "reshape")) co_return;
  const auto key = display->key;
  s.reset();
  Task<void> reshape = added.request(key, shape);
  co_await std::move(reshape);
}

// Any client with a device identity may remove an added display, but not one another device
// shows as its own display.
Task<void> SessionCaptureManager::handleRemoveDisplay(std::uint16_t number, HostClientID client) {
  auto s = service();
  if (!s) co_return;
  auto& added = s->addedDisplays();
  const auto* display = added.display(number);
  if (!display) co_return;
  if (refusedForAnotherDevice(*display, deviceKey(*s, client), client, "remove")) co_return;
  const auto key = display->key;
  added.remove(key, "Remove " + display->name + " — " + deviceName(*s, client, "A device"), true);
}

Task<void> SessionCaptureManager::handleArrangeDisplays(std::vector<DisplayPlacement> placements,
                                                        std::uint32_t mainDisplayID, HostClientID client) {
  auto s = service();
  if (!s) co_return;
  Task<void> arrange = arrangeAddedDisplays(std::move(placements), mainDisplayID, deviceName(*s, client, "A device"));
  co_await std::move(arrange);
}

Task<void> SessionCaptureManager::arrangeAddedDisplays(std::vector<DisplayPlacement> placements,
                                                       std::uint32_t mainDisplayID, std::string deviceName) {
  auto s = service();
  if (!s) co_return;
  std::set<std::uint32_t> addedIDs;
  for (const auto& [key, display] : s->addedDisplays().displays) {
    if (display.displayID) addedIDs.insert(*display.displayID);
  }
  std::map<std::uint32_t, Point> origins;
  for (const auto& placement : placements) {
    if (addedIDs.contains(placement.displayID)) origins[placement.displayID] = Point{placement.x, placement.y};
  }
  if (env_.virtualDisplays) env_.virtualDisplays->arrange(origins, "Arrange Displays — " + deviceName);
  if (mainDisplayID == 0) co_return;
  const auto online = onlineInPlatformOrder();
  if (std::find(online.begin(), online.end(), mainDisplayID) == online.end()) co_return;
  if (env_.virtualDisplays) env_.virtualDisplays->makeMainDisplay(mainDisplayID, "main display chosen — " + deviceName);
}

void SessionCaptureManager::arrangeDisplaysAtThisMac(const std::vector<DisplayPlacement>& placements,
                                                     std::uint32_t mainDisplayID) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  const std::uint32_t currentMain = env_.displays ? env_.displays->mainDisplayID() : 0;
  const std::uint32_t chosen = mainDisplayID != 0 && mainDisplayID != currentMain ? mainDisplayID : 0;
  if (placements.empty() && chosen == 0) return;
  TavrelLogSink::emit("TavrelMac:arrangeDisplays at this Mac moved=%d main=%u",
                      static_cast<std::int64_t>(placements.size()), static_cast<std::uint64_t>(chosen));
  std::weak_ptr<SessionCaptureManager> weak = weakSelf();
  s->enqueueAddedDisplayChange("arrange for this Mac", false, [weak, placements, chosen]() -> Task<void> {
    auto self = weak.lock();
    if (!self) return nothing();
    return self->arrangeAddedDisplays(placements, chosen, "at this Mac");
  });
}

void SessionCaptureManager::updateAddedDisplayWatchers() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  auto& added = s->addedDisplays();
  std::vector<AddedDisplays::Key> keys;
  for (const auto& [key, display] : added.displays) keys.push_back(key);
  auto apply = [&](const AddedDisplays::Key& key, HostClientID member, bool watches) {
    auto it = added.displays.find(key);
    if (it == added.displays.end()) return;
    auto& display = it->second;
    if (watches) {
      display.watchers.insert(member);
      if (display.expiry) display.expiry->cancel();
      display.expiry.reset();
    } else if (display.watchers.erase(member) && display.watchers.empty()) {
      added.armExpiry(key);
    }
  };
  for (const auto& key : keys) {
    auto it = added.displays.find(key);
    if (it == added.displays.end()) continue;
    const auto displayID = it->second.displayID;
    for (const auto& [client, pipeline] : s->clients()) {
      if (!pipeline) continue;
      std::optional<std::uint32_t> shown = pinnedCaptureDisplayID_;
      if (auto side = clientSideCaptures_.find(client); side != clientSideCaptures_.end() && side->second &&
                                                       side->second->fixedDisplayID) {
        shown = side->second->fixedDisplayID;
      }
      apply(key, client, shown == displayID && isActiveViewer(*pipeline));
    }
    for (const auto& [pipelineID, desk] : desks_) {
      const bool watches = displayID && desk.displayID == displayID && desk.pipeline && isActiveViewer(*desk.pipeline);
      apply(key, pipelineID, watches);
    }
  }
}

bool SessionCaptureManager::bringAddedDisplayOutOfMirror(std::uint32_t displayID) {
  requireOn(main());
  auto s = service();
  if (!s || !env_.displays) return false;
  const auto* display = s->addedDisplays().displayWithID(displayID);
  if (!display) return false;
  const auto mirrored = env_.displays->mirrorsDisplay(displayID);
  if (!env_.displays->isOnline(displayID) || mirrored == kNoDisplay) return false;
  if (env_.pool->spareDisplayIDs().contains(displayID)) return false;
  const double now = wallNow();
  if (auto last = lastMirrorEscape_.find(displayID);
      last != lastMirrorEscape_.end() && now - last->second < kMirrorEscapeSeconds) {
    return false;
  }
  lastMirrorEscape_[displayID] = now;
  const bool ok = env_.virtualDisplays && env_.virtualDisplays->unmirror(displayID);
  TavrelLogSink::emit("TavrelMac:added %@ (id=%u) was put behind display %u — macOS's memory of these displays; %@",
                      display->name, static_cast<std::uint64_t>(displayID), static_cast<std::uint64_t>(mirrored),
                      std::string(ok ? "brought back out" : "taking it out REFUSED"));
  return ok;
}

void SessionCaptureManager::closeDesks(const std::shared_ptr<HostCapturePort>& capture,
                                       const std::string& reason) {
  auto s = service();
  if (!s) return;
  std::vector<HostClientID> closing;
  for (const auto& [pipelineID, desk] : desks_) {
    if (desk.capture == capture) closing.push_back(pipelineID);
  }
  for (auto id : closing) closeDesk(id, reason, true);
}

}  // namespace tavrel
