// The host's trust decisions: trusted phones, the host identity, the pairing window and
// nearby pairing.
#include <algorithm>

#include "base/base64.h"
#include "base/check.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/tavrel_pairing_payload.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/machine_fingerprint.h"
#include "core/protocol/node_key.h"
#include "core/protocol/p2p_secret_key_store.h"
#include "core/protocol/pairing_sas.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/ports/desktop_services.h"
#include "host/session/host_endpoint_identity.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

namespace {

constexpr std::size_t kEnrollSecretBytes = 16;
constexpr std::size_t kEphemeralKeyBytes = 32;

std::string base64URLWithoutPadding(ByteView bytes) {
  std::string text = base64Encode(bytes);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  std::erase(text, '=');
  return text;
}

}  // namespace

TrustedPhoneStore& HostSessionService::trustedPhones() {
  if (!trustedPhones_) trustedPhones_ = std::make_unique<TrustedPhoneStore>(*defaults_, mainActor_->clock());
  return *trustedPhones_;
}

HostEndpointIdentity& HostSessionService::endpointIdentity() {
  if (!endpointIdentity_) endpointIdentity_ = std::make_unique<HostEndpointIdentity>(keyStore_);
  return *endpointIdentity_;
}

// ------------------------------------------------------------------------ withdrawing trust

void HostSessionService::removeTrustedPhone(const std::string& endpointID) {
  requireOn(*mainActor_);
  trustedPhones().remove(endpointID);
  std::vector<HostClientID> speaking;
  for (const auto& [client, session] : clientSessions()) {
    if (session->phoneEndpointID() == endpointID) speaking.push_back(client);
  }
  for (auto client : speaking) dropClient(client, "Trust revoked");
}

void HostSessionService::regenerateIdentity() {
  requireOn(*mainActor_);
  // The new secret takes the old one's place in one step: when it cannot be stored the old
  // identity stays, and so does everything below.
  auto fresh = keyStore_->regenerate(TavrelP2PConstants::macKeychainAccount);
  if (!fresh) {
    statusDetail.set("Identity regenerate failed: " + fresh.error().description());
    return;
  }
  std::vector<HostClientID> all;
  for (const auto& [client, pipeline] : *clients) all.push_back(client);
  for (auto client : all) dropClient(client, "Identity reset");
  trustedPhones().removeAll();
  if (auto id = endpointIdentity().endpointID()) lanNetwork->setBonjourEndpointID(*id);
  p2pTransport->stop();
  if (isRunning.get()) p2pTransport->start();
  statusDetail.set(std::string("This computer's remote identity regenerated — phones must re-scan QR."));
}

// ------------------------------------------------------------------------ pairing window

bool HostSessionService::armPairingWindow() {
  requireOn(*mainActor_);
  // Without a secure enrol secret the window stays as it was: a guessable secret would let
  // anyone in range enrol.
  if (!makeEnrollSecret()) {
    statusDetail.set(std::string("Could not open pairing: no secure random source."));
    return false;
  }
  pairingEnrollmentActive.set(true);
  lastEnrolledPhoneName.set(std::nullopt);
  refreshPairingPayload();
  lanNetwork->setBonjourPairingArmed(true);
  pairingArmedUntil.set(mainActor_->clock().wallNow() + kPairingWindowSeconds);
  schedulePairingWindowExpiry();
  return true;
}

bool HostSessionService::makeEnrollSecret() {
  auto bytes = crypto::randomBytes(kEnrollSecretBytes);
  if (!bytes) {
    TavrelLogSink::emit("TavrelMac: enrol secret not made — %@", crypto::describe(bytes.error()));
    return false;
  }
  currentEnrollSecret.set(base64URLWithoutPadding(*bytes));
  return true;
}

void HostSessionService::refreshPairingPayload() {
  requireOn(*mainActor_);
  if (!pairingEnrollmentActive.get() || !p2pTicket.get() || !currentEnrollSecret.get()) {
    pairingPayloadString.set(std::nullopt);
    return;
  }
  TavrelPairingPayload payload{.v = 1,
                               .ticket = *p2pTicket.get(),
                               .enrollSecret = *currentEnrollSecret.get(),
                               .displayName = customHostDisplayName.get().value_or(lanNetwork->localMacName())};
  auto text = payload.encodeString();
  if (!text) {
    pairingPayloadString.set(std::nullopt);
    statusDetail.set(std::string("Could not build pairing QR."));
    return;
  }
  pairingPayloadString.set(std::move(*text));
}

void HostSessionService::schedulePairingWindowExpiry() {
  if (auto work = pairingArmExpiryWork.get()) work->cancel();
  const std::weak_ptr<HostSessionService> weak = weak_from_this();
  pairingArmExpiryWork.set(mainActor_->postAfter(kPairingWindowSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->pairingEnrollmentActive.get() && !self->pendingNearbyPairing.get()) self->closePairingWindow();
  }));
}

void HostSessionService::closePairingWindow() {
  requireOn(*mainActor_);
  if (auto work = pairingArmExpiryWork.get()) work->cancel();
  pairingArmExpiryWork.set(std::nullopt);
  pairingArmedUntil.set(std::nullopt);
  pairingEnrollmentActive.set(false);
  currentEnrollSecret.set(std::nullopt);
  pairingPayloadString.set(std::nullopt);
  lanNetwork->setBonjourPairingArmed(false);
  cancelNearbyPairing("Pairing window closed on the computer");
}

void HostSessionService::copyPairingCode() {
  requireOn(*mainActor_);
  const auto text = pairingPayloadString.get() ? pairingPayloadString.get() : p2pTicket.get();
  if (!text || !clipboardSync) return;
  // Written as the host's own change, so the clipboard sync keeps it from the devices.
  clipboardSync->watch().writeLocally(*text);
}

void HostSessionService::closePairingWindowIfExpired() {
  requireOn(*mainActor_);
  if (!pairingEnrollmentActive.get() || pendingNearbyPairing.get() || !pairingArmedUntil.get()) return;
  if (mainActor_->clock().wallNow() < *pairingArmedUntil.get()) return;
  TavrelLogSink::emit("TavrelMac:pairing window ran out during a nearby pairing — closing it now");
  closePairingWindow();
}

// ------------------------------------------------------------------------ nearby pairing

void HostSessionService::sendAndClose(const TavrelMessage& message, HostClientID to, const std::string& reason) {
  if (peerTransportLookup(to) == PeerTransport::p2p) {
    p2pTransport->send(message, to);
    p2pTransport->drop(to, reason);
  } else {
    lanNetwork->sendThenDrop(message, to, reason);
  }
}

void HostSessionService::clearLANHandshake(HostClientID client) {
  ClientSession* const session = findClientSession(client);
  if (!session || !session->lanHandshake()) return;
  if (session->lanHandshake()->timeoutWork) session->lanHandshake()->timeoutWork->cancel();
  session->setLANHandshake(nullptr);
}

void HostSessionService::handlePairingHello(const msg::PairingHello& hello, HostClientID from) {
  requireOn(*mainActor_);
  clearLANHandshake(from);
  auto refuse = [&](const char* reason, const char* closing) {
    sendAndClose(TavrelMessage(msg::PairingReject{reason}), from, closing);
  };
  if (!pairingEnrollmentActive.get()) {
    return refuse("This computer isn’t accepting nearby pairing right now", "pairingHello while not armed");
  }
  if (pendingNearbyPairing.get()) {
    return refuse("Another pairing is already in progress", "pairingHello while another attempt pending");
  }
  if (trustedPhones().isInDenyCooldown(hello.phoneEndpointID)) {
    return refuse("Try again shortly", "pairingHello deny cooldown");
  }
  if (hello.machineFingerprint) {
    const auto own = MachineFingerprint::current();
    if (own && *own == *hello.machineFingerprint) {
      return refuse("Can’t pair with Tavrel on this computer", "Same-machine fingerprint (nearby pairing)");
    }
  }
  if (hello.phoneEphPublic.size() != kEphemeralKeyBytes) {
    return refuse("Invalid pairing key", "Bad phoneEphPublic (nearby pairing)");
  }
  auto macEndpointID = endpointIdentity().endpointID();
  if (!macEndpointID) {
    return refuse("This computer’s identity is unavailable", "Mac identity unavailable (nearby pairing)");
  }

  auto ephemeral = crypto::X25519PrivateKey::generate();
  auto nonce = HostEndpointIdentity::randomBytes32();
  if (!ephemeral || !nonce) return refuse("Pairing key derivation failed", "SAS derive failed (nearby pairing)");
  const auto macEphPublic = LANSessionCrypto::publicKeyBytes(*ephemeral);
  auto signature = endpointIdentity().sign(PairingSAS::pairingSignPayload(*nonce, *macEndpointID, macEphPublic));
  if (!signature) return refuse("This computer couldn’t sign the pairing", "Mac sign failed (nearby pairing)");
  const Bytes transcript = PairingSAS::pairingTranscript(*nonce, *macEndpointID, hello.phoneEndpointID,
                                                         hello.phoneEphPublic, macEphPublic);
  auto code = PairingSAS::derive(*ephemeral, hello.phoneEphPublic, transcript);
  if (!code) return refuse("Pairing key derivation failed", "SAS derive failed (nearby pairing)");

  clientSession(from).setPhoneEndpointID(hello.phoneEndpointID);
  nearbyPairingPhoneEndpointID_ = hello.phoneEndpointID;
  nearbyPairingEphemeral.set(std::make_shared<const crypto::X25519PrivateKey>(std::move(*ephemeral)));
  pendingNearbyPairing.set(NearbyPairingPrompt{.id = from, .code = *code, .phoneDisplayName = hello.phoneDisplayName});
  scheduleNearbyPairingTimeout(from);
  statusDetail.set(hello.phoneDisplayName + " wants to pair — confirm " + *code);
  send(TavrelMessage(msg::PairingChallenge{.macEndpointID = *macEndpointID,
                                           .nonce = *nonce,
                                           .macEphPublic = Bytes(macEphPublic.begin(), macEphPublic.end()),
                                           .macSig = *signature}),
       from);
}

void HostSessionService::scheduleNearbyPairingTimeout(HostClientID client) {
  if (auto work = nearbyPairingTimeoutWork.get()) work->cancel();
  nearbyPairingTimeoutWork.set(std::nullopt);
  const std::weak_ptr<HostSessionService> weak = weak_from_this();
  nearbyPairingTimeoutWork.set(mainActor_->postAfter(kNearbyPairingTimeoutSeconds, [weak, client] {
    auto self = weak.lock();
    if (!self) return;
    const auto& pending = self->pendingNearbyPairing.get();
    if (!pending || pending->id != client) return;
    self->cancelNearbyPairing("Timed out");
  }));
}

void HostSessionService::handlePairingConfirm(HostClientID from) {
  requireOn(*mainActor_);
  auto pending = pendingNearbyPairing.get();
  if (!pending || pending->id != from) {
    sendAndClose(TavrelMessage(msg::PairingReject{"No pairing in progress"}), from,
                 "pairingConfirm with no matching pending pairing");
    return;
  }
  pending->phoneConfirmed = true;
  pendingNearbyPairing.set(pending);
  completeNearbyPairing();
}

void HostSessionService::acceptNearbyPairing() {
  requireOn(*mainActor_);
  auto pending = pendingNearbyPairing.get();
  if (!pending) return;
  pending->macAccepted = true;
  pendingNearbyPairing.set(pending);
  completeNearbyPairing();
}

void HostSessionService::completeNearbyPairing() {
  requireOn(*mainActor_);
  const auto pending = pendingNearbyPairing.get();
  if (!pending || !pending->phoneConfirmed || !pending->macAccepted) return;
  // Trust the phone the code was made for. The client's identifier may have been rewritten
  // since (its capabilities name a phone too); then the users compared a code for another
  // phone, so nobody is trusted.
  const ClientSession* const session = findClientSession(pending->id);
  const auto recorded = session ? session->phoneEndpointID() : std::nullopt;
  if (!recorded || recorded != nearbyPairingPhoneEndpointID_) {
    cancelNearbyPairing("Missing phone identity");
    return;
  }
  const std::string phone = *recorded;
  const std::optional<ClientDeviceKind> kind = session->deviceKind();
  trustedPhones().allow(phone, pending->phoneDisplayName, kind);
  if (auto work = nearbyPairingTimeoutWork.get()) work->cancel();
  nearbyPairingTimeoutWork.set(std::nullopt);
  const std::string macName = customHostDisplayName.get().value_or(lanNetwork->localMacName());
  sendAndClose(TavrelMessage(msg::PairingComplete{macName}), pending->id, "Nearby pairing complete");
  pendingNearbyPairing.set(std::nullopt);
  nearbyPairingEphemeral.set(nullptr);
  nearbyPairingPhoneEndpointID_.reset();
  lastEnrolledPhoneName.set(pending->phoneDisplayName);
  closePairingWindow();
  statusDetail.set("Paired " + pending->phoneDisplayName);
}

void HostSessionService::cancelNearbyPairing(const std::string& reason) {
  requireOn(*mainActor_);
  const auto pending = pendingNearbyPairing.get();
  if (!pending) return;
  if (auto work = nearbyPairingTimeoutWork.get()) work->cancel();
  nearbyPairingTimeoutWork.set(std::nullopt);
  sendAndClose(TavrelMessage(msg::PairingReject{reason}), pending->id, "Nearby pairing cancelled: " + reason);
  pendingNearbyPairing.set(std::nullopt);
  nearbyPairingEphemeral.set(nullptr);
  nearbyPairingPhoneEndpointID_.reset();
  if (statusDetail.get() && statusDetail.get()->starts_with(pending->phoneDisplayName)) statusDetail.set(std::nullopt);
  closePairingWindowIfExpired();
}

void HostSessionService::nearbyPairingClientRemoved(HostClientID client) {
  const auto& pending = pendingNearbyPairing.get();
  if (!pending || pending->id != client) return;
  if (auto work = nearbyPairingTimeoutWork.get()) work->cancel();
  nearbyPairingTimeoutWork.set(std::nullopt);
  pendingNearbyPairing.set(std::nullopt);
  nearbyPairingEphemeral.set(nullptr);
  nearbyPairingPhoneEndpointID_.reset();
  closePairingWindowIfExpired();
}

}  // namespace tavrel
