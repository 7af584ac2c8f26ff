// The host's trust decisions: trusted phones, the host identity, the pairing window and
// nearby pairing.
#include <algorithm>

#include "base/base64.h"
#include "base/check.h"
#include "base/crypto/random.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/tavrel_pairing_payload.h"
#include "core/protocol/machine_fingerprint.h"
#include "core/protocol/node_key.h"
#include "core/protocol/p2p_secret_key_store.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/ports/desktop_services.h"
#include "host/session/host_endpoint_identity.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

namespace {

constexpr std::size_t kEnrollSecretBytes = 16;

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

namespace {

// The session service as nearby pairing sees it.
class NearbyPairingContext final : public NearbyPairing::Context {
 public:
  explicit NearbyPairingContext(HostSessionService& service) : service_(service) {}

  bool pairingWindowOpen() const override { return service_.pairingEnrollmentActive.get(); }
  void closePairingWindow() override { service_.closePairingWindow(); }
  void closePairingWindowIfExpired() override { service_.closePairingWindowIfExpired(); }
  bool isInDenyCooldown(const std::string& phone) override { return service_.trustedPhones().isInDenyCooldown(phone); }
  void trust(const std::string& phone, const std::string& name, std::optional<ClientDeviceKind> kind) override {
    service_.trustedPhones().allow(phone, name, kind);
  }
  std::optional<std::string> ownEndpointID() override { return service_.endpointIdentity().endpointID(); }
  std::optional<Bytes> sign(ByteView payload) override { return service_.endpointIdentity().sign(payload); }
  std::optional<Bytes> nonce() override { return HostEndpointIdentity::randomBytes32(); }
  std::optional<std::string> ownMachineFingerprint() override { return MachineFingerprint::current(); }
  std::string hostDisplayName() override {
    return service_.customHostDisplayName.get().value_or(service_.lanNetwork->localMacName());
  }
  bool clientKnown(HostClientID client) override { return service_.findClientSession(client) != nullptr; }
  void setPhoneEndpointID(HostClientID client, const std::string& phone) override {
    service_.clientSession(client).setPhoneEndpointID(phone);
  }
  std::optional<std::string> phoneEndpointID(HostClientID client) override {
    const ClientSession* const session = service_.findClientSession(client);
    return session ? session->phoneEndpointID() : std::nullopt;
  }
  std::optional<ClientDeviceKind> deviceKind(HostClientID client) override {
    const ClientSession* const session = service_.findClientSession(client);
    return session ? session->deviceKind() : std::nullopt;
  }
  void endHandshake(HostClientID client) override { service_.clearLANHandshake(client); }
  void send(const TavrelMessage& message, HostClientID to) override { service_.send(message, to); }
  void sendAndClose(const TavrelMessage& message, HostClientID to, const std::string& reason) override {
    service_.sendAndClose(message, to, reason);
  }
  std::optional<std::string> status() override { return service_.statusDetail.get(); }
  void setStatus(std::optional<std::string> text) override { service_.statusDetail.set(std::move(text)); }
  void paired(const std::string& name) override { service_.lastEnrolledPhoneName.set(name); }

 private:
  HostSessionService& service_;
};

}  // namespace

NearbyPairing& HostSessionService::nearbyPairing() {
  if (!nearbyPairing_) {
    nearbyPairingContext_ = std::make_unique<NearbyPairingContext>(*this);
    nearbyPairing_ = std::make_unique<NearbyPairing>(
        *mainActor_, *nearbyPairingContext_,
        NearbyPairing::State{pendingNearbyPairing, nearbyPairingEphemeral, nearbyPairingTimeoutWork});
  }
  return *nearbyPairing_;
}

void HostSessionService::handlePairingHello(const msg::PairingHello& hello, HostClientID from) {
  nearbyPairing().hello(hello, from);
}

void HostSessionService::handlePairingConfirm(HostClientID from) { nearbyPairing().confirm(from); }

void HostSessionService::acceptNearbyPairing() { nearbyPairing().accept(); }

void HostSessionService::cancelNearbyPairing(const std::string& reason) { nearbyPairing().cancel(reason); }

void HostSessionService::nearbyPairingClientRemoved(HostClientID client) { nearbyPairing().clientRemoved(client); }

}  // namespace tavrel
