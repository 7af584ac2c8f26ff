// Notifications forwarded to the paired phones: the push routes of the trusted phones and one
// sealed copy of each notification per phone, under that phone's own key.
#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/notification_seal.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

std::string ClientSessionHandlers::firstCharacters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && characters++ == limit) {
      return std::string(text.substr(0, at));
    }
  }
  return std::string(text);
}

NotificationSeal::Payload ClientSessionHandlers::pushPayload(const HostNotification& notification) {
  NotificationSeal::Payload payload{notification.appName,
                                    notification.bundleID,
                                    firstCharacters(notification.title, kPushTitleCharacters),
                                    firstCharacters(notification.subtitle, kPushTitleCharacters),
                                    firstCharacters(notification.body, kPushBodyCharacters),
                                    notification.seenAt};
  // Characters of several bytes can pass the character cuts and still not fit the seal: cut the
  // body further (then the subtitle, then the title) rather than lose the notification.
  for (std::string* text : {&payload.body, &payload.subtitle, &payload.title}) {
    std::size_t size = NotificationSeal::payloadJSON(payload).size();
    while (size > NotificationSeal::maxPlaintextBytes && !text->empty()) {
      const std::size_t excess = size - NotificationSeal::maxPlaintextBytes;
      std::size_t keep = text->size() > excess ? text->size() - excess : 0;
      while (keep > 0 && (static_cast<unsigned char>((*text)[keep]) & 0xC0) == 0x80) --keep;
      text->resize(keep);
      size = NotificationSeal::payloadJSON(payload).size();
    }
  }
  return payload;
}

std::vector<HostPushRoute> ClientSessionHandlers::pushRoutes() {
  auto s = session();
  if (!s) return {};
  std::vector<HostPushRoute> routes;
  for (const auto& entry : s->trustedPhones().entries().get()) {
    if (!entry.pushToken || entry.pushToken->empty()) continue;
    routes.push_back({entry.phoneEndpointID, *entry.pushToken, entry.pushTokenIsProduction.value_or(false)});
  }
  return routes;
}

void ClientSessionHandlers::forwardingEnabledChanged() {
  auto s = session();
  if (!s) return;
  requireOn(s->mainActor());
  updateLocalActivityWatch();
  // Forwarding on brings the focus park with it, whatever the person chose before.
  if (s->notificationForwarding->isEnabled()) s->notificationFocusPark->setEnabled(true, false);
  s->notificationFocusPark->evaluate();
  const HostFeatures features = s->currentHostFeatures();
  for (HostClientID client : s->authorizedClients()) s->send(msg::HostFeatures{features}, client);
}

void ClientSessionHandlers::forwardNotification(const HostNotification& notification,
                                         const std::vector<HostPushRoute>& routes) {
  auto s = session();
  if (!s) return;
  requireOn(s->mainActor());
  const NotificationSeal::Payload payload = pushPayload(notification);
  for (const auto& route : routes) {
    // A phone no longer trusted has no key: nothing is made for it.
    const std::optional<Bytes> keyBytes = s->trustedPhones().notificationKey(route.phoneEndpointID);
    std::optional<NotificationSeal::Sealed> sealed;
    if (keyBytes) {
      if (auto key = NotificationSeal::key(*keyBytes)) {
        if (auto made = NotificationSeal::seal(payload, *key)) sealed = std::move(*made);
      }
    }
    if (!sealed) {
      TavrelLogSink::emit("TavrelMac:notifpush could not seal for a device — skipped");
      continue;
    }
    s->notificationPushSender->send(sealed->ciphertext, sealed->nonce, route.token, route.isProduction, std::nullopt);
  }
}

}  // namespace tavrel
