// The display lists the clients' Mac Screen pickers show, a client's pick, and the table from
// which code off the main actor reads the display each client sees.

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"
#include "platform/display/display_registry.h"

namespace tavrel {

std::vector<CaptureDisplayDescriptor> SessionCaptureManager::currentDisplayList() {
  requireOn(main());
  std::vector<CaptureDisplayDescriptor> list;
  auto s = service();
  if (!s || !env_.displays) return list;
  const auto screens = env_.displays->screens();
  const auto pinned = pinnedCaptureDisplayID_;
  const auto spares = env_.pool->spareDisplayIDs();
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const auto& screen = screens[i];
    // Skipped screens still count in the positions of the fallback names.
    if (screen.id == kNoDisplay || spares.contains(screen.id)) continue;
    CaptureDisplayDescriptor entry;
    entry.displayID = screen.id;
    entry.name = screen.name.empty() ? "Display " + std::to_string(i + 1) : screen.name;
    entry.widthPoints = screen.frame.width;
    entry.heightPoints = screen.frame.height;
    entry.isPrimary = i == 0;
    entry.isActive = pinned && *pinned == screen.id;
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<CaptureDisplayDescriptor> SessionCaptureManager::displayList(HostClientID client) {
  requireOn(main());
  auto s = service();
  if (!s) return {};
  std::optional<std::uint32_t> marked = pinnedCaptureDisplayID_;
  if (auto side = clientSideCaptures_.find(client); side != clientSideCaptures_.end() && side->second) {
    if (side->second->fixedDisplayID) marked = side->second->fixedDisplayID;
  }
  auto list = s->availableCaptureDisplays();
  for (auto& entry : list) entry.isActive = marked && entry.displayID == *marked;
  return list;
}

void SessionCaptureManager::sendDisplayListIfChanged() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  s->broadcastMacDisplays();
  updateAddedDisplayWatchers();
  const auto list = s->refreshAvailableCaptureDisplays();
  if (list.empty()) return;
  if (!clientSideCaptures_.empty()) {
    s->setLastBroadcastDisplayList(list);
    for (auto client : s->authorizedClients()) {
      if (!s->isPeerCleared(client)) continue;
      auto own = clientSideCaptures_.contains(client) ? displayList(client) : list;
      if (s->lastSentDisplayList(client) == own) continue;
      s->setLastSentDisplayList(client, own);
      s->send(msg::DisplayList{own}, client);
    }
    return;
  }
  if (list == s->lastBroadcastDisplayList()) return;
  s->setLastBroadcastDisplayList(list);
  s->broadcast(msg::DisplayList{list});
}

void SessionCaptureManager::sendDisplayList(HostClientID client) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  auto list = displayList(client);
  if (list.empty()) return;
  s->setLastSentDisplayList(client, list);
  s->send(msg::DisplayList{std::move(list)}, client);
}

bool SessionCaptureManager::handleSelectDisplay(std::uint32_t displayID, HostClientID client) {
  requireOn(main());
  auto s = service();
  if (!s) return false;
  auto current = s->capture(client);
  const auto pinned = pinnedCaptureDisplayID_;
  if (current == s->pinnedCapture()) {
    if (pinned && *pinned == displayID) return false;
    const bool added = env_.pool->liveAddedDisplayIDs().contains(displayID);
    if (!added) {
      const auto own = s->clientPhoneEndpointID(client);
      int others = 0;
      for (const auto& p : pipelinesServedBy(*s->pinnedCapture())) {
        if (p->id == client || !s->isPeerAuthorized(p->id)) continue;
        const auto theirs = s->clientPhoneEndpointID(p->id);
        const bool sameDevice = own && theirs && *own == *theirs;
        if (!sameDevice) ++others;
      }
      if (!sideCaptures_.contains(displayID) && others == 0) return false;
    }
  } else if (current->fixedDisplayID && *current->fixedDisplayID == displayID) {
    sendDisplayList(client);
    return true;
  }
  std::shared_ptr<HostCapturePort> target;
  if (pinned && *pinned == displayID) {
    target = s->pinnedCapture();
  } else if (auto it = sideCaptures_.find(displayID); it != sideCaptures_.end()) {
    target = it->second;
  } else {
    target = makeSideCapture(displayID, "a device's Mac Screen moved it there");
  }
  moveClient(client, target, "Mac Screen moved it to display " + std::to_string(displayID));
  return true;
}

void SessionCaptureManager::updateDisplayInfoLookup(HostClientID client) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  std::optional<DisplayInfo> info;
  if (auto desk = desks_.find(client); desk != desks_.end() && desk->second.capture) {
    if (desk->second.displayID) info = desk->second.capture->displayInfo;
  } else if (auto side = clientSideCaptures_.find(client); side != clientSideCaptures_.end() && side->second) {
    info = side->second->displayInfo;
  }
  s->setDisplayInfoFor(client, info);
}

}  // namespace tavrel
