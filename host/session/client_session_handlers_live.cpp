// What the live-session rows are used for here: connect notices for paired devices whose
// session starts (not again when one comes back within five minutes), the last-connection
// stamp when a session ends, and the names the privacy curtain shows.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_session_handlers.h"
#include "platform/keys/key_monitors.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

namespace {
using PeerTransport = HostSessionService::PeerTransport;
}  // namespace

void ClientSessionHandlers::postConnectNotification() {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  std::map<std::string, HostSessionService::LiveSession> present;
  for (const auto& row : service.liveSessions.get()) {
    if (row.isAuthorized && (row.isStreaming || row.isPaused) && row.phoneEndpointID) present[*row.phoneEndpointID] = row;
  }
  const double now = service.mainActor().clock().wallNow();

  for (const auto& device : service.devicesWithSession) {
    if (present.contains(device)) continue;
    service.deviceSessionEndedAt[device] = now;
    service.trustedPhones().noteConnected(device, false, now);
  }
  for (const auto& [device, row] : present) {
    if (service.devicesWithSession.contains(device)) continue;
    const auto ended = service.deviceSessionEndedAt.find(device);
    const bool due = ended == service.deviceSessionEndedAt.end() || now - ended->second >= kConnectNoticeQuietSeconds;
    if (!due || !service.notifyOnConnect().get() || !postLocalNotification) continue;
    const bool remote = row.transport == PeerTransport::p2p;
    postLocalNotification(ConnectNotice{row.displayName, remote ? "Connected remotely." : "Connected on Wi\u2011Fi.",
                                        "quolm.tavrel.connections"});
    TavrelLogSink::emit("TavrelMac:client=%@ connect notification posted (%@)", row.id.shortID(),
                        HostSessionService::rawValue(row.transport));
  }
  std::set<std::string> keys;
  for (const auto& [device, row] : present) keys.insert(device);
  if (keys != service.devicesWithSession) service.devicesWithSession = std::move(keys);
}

CurtainOverlayService::Caption ClientSessionHandlers::curtainDeviceNames() {
  auto s = session();
  if (!s || s->curtainHidesDeviceNames().get()) return {};
  HostSessionService& service = *s;
  CurtainOverlayService::Caption caption;
  for (const auto& row : service.authorizedSessions()) caption.users.push_back(row.displayName);
  std::vector<std::string> held;
  for (const auto& holder : service.curtainRemoteHolders.get()) {
    if (auto row = service.authorizedSession(holder)) {
      held.push_back(row->displayName);
      continue;
    }
    const auto& phones = service.trustedPhones().entries().get();
    const auto phone = std::ranges::find(phones, holder, &TrustedPhoneStore::Entry::phoneEndpointID);
    if (phone != phones.end()) held.push_back(phone->displayName);
  }
  std::sort(held.begin(), held.end());
  for (auto& name : held) {
    if (std::ranges::find(caption.users, name) == caption.users.end()) caption.heldFor.push_back(std::move(name));
  }
  return caption;
}

// The key monitors report modifiers in the same layout.
static_assert(ClientSessionHandlers::kShiftKey == key_modifier::shift &&
              ClientSessionHandlers::kControlKey == key_modifier::control &&
              ClientSessionHandlers::kOptionKey == key_modifier::option &&
              ClientSessionHandlers::kCommandKey == key_modifier::command);

bool ClientSessionHandlers::isCurtainEscapeChord(std::uint32_t modifiers,
                                                 std::string_view charactersIgnoringModifiers) {
  return HostSessionService::curtainEscapeChord().matches(KeyDown{modifiers, std::string(charactersIgnoringModifiers)});
}

bool ClientSessionHandlers::curtainEscapeKeyDown(std::uint32_t modifiers,
                                                 std::string_view charactersIgnoringModifiers) {
  if (!isCurtainEscapeChord(modifiers, charactersIgnoringModifiers)) return false;
  auto s = session();
  if (!s) return true;
  const std::weak_ptr<HostSessionService> weak = s;
  s->mainActor().post([weak] {
    if (auto self = weak.lock()) self->handlers().suspendCurtain("\u2318\u21e7\u2325C");
  });
  return true;
}

}  // namespace tavrel
