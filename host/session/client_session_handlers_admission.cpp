// Admission: who a client is (the peer-to-peer connection's proved endpoint, or the LAN
// proofs), whether it may stay (same machine, deny cooldown, trust, enrolment by the pairing
// code's secret on the peer-to-peer transport only) and the 30 s authorisation deadline.
#include <string>
#include <vector>

#include "base/check.h"
#include "base/crypto/secret_bytes.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

namespace {

using PeerTransport = HostSessionService::PeerTransport;

std::string transportName(const HostSessionService& service, HostClientID client, std::string_view none) {
  const auto transport = service.clientTransport(client);
  return !transport ? std::string(none) : std::string(HostSessionService::rawValue(*transport));
}

// Every client other than the two dials of the phone is that phone too.
bool onlySamePhone(const HostSessionService& service, const std::string& identity, HostClientID older,
                   HostClientID newer) {
  for (const auto& [other, clientState] : service.clientSessions()) {
    if (other == older || other == newer) continue;
    if (service.clientPhoneEndpointID(other) != identity) return false;
  }
  return true;
}

ByteView bytesOf(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

void ClientSessionHandlers::handleClientCaps(const ClientCapabilities& caps, HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  const std::string& name = caps.deviceName;

  // 1. An authorised client only updates what it calls itself (the central handler has
  // recorded name, kind and features); a LAN one not armed yet gets its accept again.
  if (service.isPeerAuthorized(client)) {
    if (isLAN(service, client) && !service.lanNetwork->isArmed(client)) acceptLANSession(client);
    return;
  }
  // 2.
  if (!caps.p2pEndpointID || caps.p2pEndpointID->empty()) {
    refuse(service, client, "Rejected " + name + " — missing p2pEndpointID (update TavreliOS on that device).",
           "Missing p2pEndpointID");
    return;
  }
  // 3.
  if (caps.machineFingerprint) {
    const auto own = machineFingerprint(service);
    if (own && *own == *caps.machineFingerprint) {
      refuse(service, client, "Can’t connect Tavrel on this computer to itself.", "Same-machine fingerprint");
      return;
    }
  }
  // 4. and 5. The proven identity.
  std::optional<std::string> identity;
  const auto transport = service.clientTransport(client);
  if (transport == PeerTransport::p2p) {
    identity = service.p2pTransport->remoteEndpointID(client);
    if (identity && *identity != *caps.p2pEndpointID) {
      TavrelLogSink::emit("TavrelMac:client=%@ caps EndpointID %@ ≠ QUIC remote %@ — using remote", client.shortID(),
                          caps.p2pEndpointID->substr(0, 12), identity->substr(0, 12));
    }
  } else if (transport) {
    if (!checkLANProofs(caps, client)) return;
    identity = *caps.p2pEndpointID;
  }
  if (!identity) {
    TavrelLogSink::emit("TavrelMac:client=%@ caps with no proven identity (transport=%@) — ignored", client.shortID(),
                        transportName(service, client, "none"));
    service.dropClient(client, "No proven identity");
    return;
  }
  const bool p2p = *transport == PeerTransport::p2p;
  // 6.
  service.clientSession(client).setPhoneEndpointID(*identity);
  // 7.
  replaceOlderDials(service, client, *identity);
  // 8. Trusted phones too.
  TrustedPhoneStore& phones = service.trustedPhones();
  if (phones.isInDenyCooldown(*identity)) {
    service.dropClient(client, "Deny cooldown");
    return;
  }
  const double now = service.mainActor().clock().wallNow();
  // 9.
  if (phones.isTrusted(*identity)) {
    // A peer-to-peer client is served from here on: what serving it takes is made before it
    // counts as cleared, so that nothing of the making reaches it ahead of its ready burst.
    if (p2p) service.pipeline(client);
    authorize(service, client);
    // Proven and trusted: what serving it writes is the client's own, not the budget every
    // unproven client shares.
    TavrelLogSink::GateScope ownLines(service.clientSession(client).messageLines().get());
    if (p2p) {
      service.send(msg::SessionTrust{false}, client);
      service.p2pTransport->publishMediaRoute(client);
      clientReady(client);
      service.statusDetail.set("Trusted " + name + " — streaming");
      service.offerKeepActiveIfNeeded();
    } else {
      warmStartCaptureWhileArming(client);
      acceptLANSession(client);
      service.statusDetail.set("Trusted " + name + " — finishing Local encryption…");
    }
    phones.noteConnected(*identity, p2p, now);
    return;
  }
  // 10. The LAN never enrols: a new phone is trusted there only by nearby pairing.
  if (!p2p) {
    refuse(service, client, "Choose Add a Device on this computer and use its pairing code to add this device.",
           "Untrusted Local — enroll via QR");
    return;
  }
  // 11.
  if (!enrollSecretMatches(service, caps.enrollSecret)) {
    refuse(service, client, "Choose Add a Device on this computer and use its pairing code again.",
           "Enroll secret missing or mismatched");
    return;
  }
  phones.allow(*identity, name, caps.deviceKind);
  service.pipeline(client);
  authorize(service, client);
  service.lastEnrolledPhoneName.set(name);
  service.closePairingWindow();
  service.statusDetail.set("Paired " + name);
  service.send(msg::SessionTrust{true}, client);
  service.p2pTransport->publishMediaRoute(client);
  clientReady(client);
  service.statusDetail.set("Paired " + name + " — streaming");
  phones.noteConnected(*identity, false, now);
}

void ClientSessionHandlers::authorize(HostSessionService& service, HostClientID client) {
  service.setPeerAuthorized(client, true);
  if (service.isDisplayAsleep.get()) service.power().wakeDisplay("trusted device connecting");
  service.clientSession(client).setConnectedAt(service.mainActor().clock().wallNow());
  if (const auto mark = service.sessionLogs->mark()) service.clientSession(client).setLogMark(*mark);
  service.noteActiveSessionsToLog();
  service.refreshLiveSessions();
}

void ClientSessionHandlers::replaceOlderDials(HostSessionService& service, HostClientID client,
                                              const std::string& identity) {
  std::vector<HostClientID> older;
  for (const auto& [other, clientState] : service.clientSessions()) {
    if (other != client && clientState->phoneEndpointID() == identity) older.push_back(other);
  }
  const std::string transport = transportName(service, client, "?");
  for (HostClientID old : older) {
    TavrelLogSink::emit("TavrelMac:client=%@ replaced by newer %@ dial from the same phone", old.shortID(), transport);
    const auto& sideCaptures = service.captureManagement().clientSideCaptures();
    const auto side = sideCaptures.find(old);
    if (side != sideCaptures.end() && side->second && side->second->fixedDisplayID) {
      service.displayDeviceLeftOn[identity] = *side->second->fixedDisplayID;
    } else {
      service.displayDeviceLeftOn.erase(identity);
    }
    // The only device connected dialled again: its Fill the Screen display waits for the new
    // connection instead of ending with the old one.
    if (service.fitScreen->activeOwner() == old && !service.fitScreen->isEntering() &&
        onlySamePhone(service, identity, old, client)) {
      service.captureManagement().releaseFitScreenForNewerDial(old);
    }
    service.dropClient(old, std::string(TavrelP2PConstants::peerReplacedCloseReason));
  }
}

// The secret is compared in constant time, and a window takes only a few wrong ones: after
// kMaxFailedEnrollAttempts it closes, so the secret cannot be guessed while it is shown.
bool ClientSessionHandlers::enrollSecretMatches(HostSessionService& service,
                                                const std::optional<std::string>& offered) {
  const auto& secret = service.currentEnrollSecret.get();
  if (!service.pairingEnrollmentActive.get() || !secret) return false;
  if (enrollAttemptsSecret_ != secret) {
    enrollAttemptsSecret_ = secret;
    failedEnrollAttempts_ = 0;
  }
  if (offered && !offered->empty() && crypto::constantTimeEqual(bytesOf(*offered), bytesOf(*secret))) return true;
  if (++failedEnrollAttempts_ >= kMaxFailedEnrollAttempts) {
    TavrelLogSink::emit("TavrelMac:pairing window closed — %d wrong enrol secrets", failedEnrollAttempts_);
    service.closePairingWindow();
  }
  return false;
}

// ------------------------------------------------------------------ authorisation deadline

void ClientSessionHandlers::armAuthorizationDeadline(HostClientID client) {
  auto s = session();
  if (!s) return;
  s->mainActor().postAfter(kAuthorizationDeadlineSeconds, [weak = weak_from_this(), client] {
    if (auto self = weak.lock()) self->dropUnauthorizedClient(client, kAuthorizationDeadlineSeconds);
  });
}

void ClientSessionHandlers::dropUnauthorizedClient(HostClientID client, double after) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  if (!service.findClientSession(client) || service.isPeerAuthorized(client)) return;
  TavrelLogSink::emit("TavrelMac:client=%@ not authorized %.0fs after accept — dropped", client.shortID(), after);
  service.dropClient(client, "Not authorized within " + std::to_string(static_cast<long long>(after)) + "s");
}

}  // namespace tavrel
