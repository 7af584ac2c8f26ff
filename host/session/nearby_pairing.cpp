#include "host/session/nearby_pairing.h"

#include <utility>

#include "base/check.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/pairing_sas.h"

namespace tavrel {

namespace {

constexpr std::size_t kEphemeralKeyBytes = 32;

}  // namespace

NearbyPairing::NearbyPairing(Executor& mainActor, Context& context, State state)
    : mainActor_(mainActor), context_(context), state_(state), self_(std::make_shared<NearbyPairing*>(this)) {}

NearbyPairing::~NearbyPairing() {
  if (auto work = state_.timeoutWork.get()) work->cancel();
}

void NearbyPairing::hello(const msg::PairingHello& hello, HostClientID from) {
  requireOn(mainActor_);
  context_.endHandshake(from);
  auto refuse = [&](const char* reason, const char* closing) {
    context_.sendAndClose(TavrelMessage(msg::PairingReject{reason}), from, closing);
  };
  if (!context_.pairingWindowOpen()) {
    return refuse("This computer isn’t accepting nearby pairing right now", "pairingHello while not armed");
  }
  if (state_.pending.get()) {
    return refuse("Another pairing is already in progress", "pairingHello while another attempt pending");
  }
  if (context_.isInDenyCooldown(hello.phoneEndpointID)) {
    return refuse("Try again shortly", "pairingHello deny cooldown");
  }
  if (hello.machineFingerprint) {
    const auto own = context_.ownMachineFingerprint();
    if (own && *own == *hello.machineFingerprint) {
      return refuse("Can’t pair with Tavrel on this computer", "Same-machine fingerprint (nearby pairing)");
    }
  }
  if (hello.phoneEphPublic.size() != kEphemeralKeyBytes) {
    return refuse("Invalid pairing key", "Bad phoneEphPublic (nearby pairing)");
  }
  const auto macEndpointID = context_.ownEndpointID();
  if (!macEndpointID) {
    return refuse("This computer’s identity is unavailable", "Mac identity unavailable (nearby pairing)");
  }

  auto ephemeral = crypto::X25519PrivateKey::generate();
  const auto nonce = context_.nonce();
  if (!ephemeral || !nonce) return refuse("Pairing key derivation failed", "SAS derive failed (nearby pairing)");
  const auto macEphPublic = LANSessionCrypto::publicKeyBytes(*ephemeral);
  const auto signature = context_.sign(PairingSAS::pairingSignPayload(*nonce, *macEndpointID, macEphPublic));
  if (!signature) return refuse("This computer couldn’t sign the pairing", "Mac sign failed (nearby pairing)");
  const Bytes transcript = PairingSAS::pairingTranscript(*nonce, *macEndpointID, hello.phoneEndpointID,
                                                         hello.phoneEphPublic, macEphPublic);
  const auto code = PairingSAS::derive(*ephemeral, hello.phoneEphPublic, transcript);
  if (!code) return refuse("Pairing key derivation failed", "SAS derive failed (nearby pairing)");

  context_.setPhoneEndpointID(from, hello.phoneEndpointID);
  phoneEndpointID_ = hello.phoneEndpointID;
  state_.ephemeral.set(std::make_shared<const crypto::X25519PrivateKey>(std::move(*ephemeral)));
  state_.pending.set(NearbyPairingPrompt{.id = from, .code = *code, .phoneDisplayName = hello.phoneDisplayName});
  scheduleTimeout(from);
  context_.setStatus(hello.phoneDisplayName + " wants to pair — confirm " + *code);
  context_.send(TavrelMessage(msg::PairingChallenge{.macEndpointID = *macEndpointID,
                                                    .nonce = *nonce,
                                                    .macEphPublic = Bytes(macEphPublic.begin(), macEphPublic.end()),
                                                    .macSig = *signature}),
                from);
}

void NearbyPairing::scheduleTimeout(HostClientID client) {
  if (auto work = state_.timeoutWork.get()) work->cancel();
  state_.timeoutWork.set(std::nullopt);
  state_.timeoutWork.set(mainActor_.postAfter(kTimeoutSeconds, [weak = std::weak_ptr(self_), client] {
    const auto self = weak.lock();
    if (!self) return;
    const auto& pending = (*self)->state_.pending.get();
    if (!pending || pending->id != client) return;
    (*self)->cancel("Timed out");
  }));
}

void NearbyPairing::confirm(HostClientID from) {
  requireOn(mainActor_);
  auto pending = state_.pending.get();
  if (!pending || pending->id != from) {
    context_.sendAndClose(TavrelMessage(msg::PairingReject{"No pairing in progress"}), from,
                          "pairingConfirm with no matching pending pairing");
    return;
  }
  pending->phoneConfirmed = true;
  state_.pending.set(pending);
  complete();
}

void NearbyPairing::accept() {
  requireOn(mainActor_);
  auto pending = state_.pending.get();
  if (!pending) return;
  pending->macAccepted = true;
  state_.pending.set(pending);
  complete();
}

void NearbyPairing::complete() {
  const auto pending = state_.pending.get();
  if (!pending || !pending->phoneConfirmed || !pending->macAccepted) return;
  // Trust the phone the code was made for. The client's identifier may have been rewritten
  // since (its capabilities name a phone too); then the users compared a code for another
  // phone, so nobody is trusted.
  const auto recorded = context_.clientKnown(pending->id) ? context_.phoneEndpointID(pending->id) : std::nullopt;
  if (!recorded || recorded != phoneEndpointID_) {
    cancel("Missing phone identity");
    return;
  }
  context_.trust(*recorded, pending->phoneDisplayName, context_.deviceKind(pending->id));
  if (auto work = state_.timeoutWork.get()) work->cancel();
  state_.timeoutWork.set(std::nullopt);
  context_.sendAndClose(TavrelMessage(msg::PairingComplete{context_.hostDisplayName()}), pending->id,
                        "Nearby pairing complete");
  forget();
  context_.paired(pending->phoneDisplayName);
  context_.closePairingWindow();
  context_.setStatus("Paired " + pending->phoneDisplayName);
}

void NearbyPairing::cancel(const std::string& reason) {
  requireOn(mainActor_);
  const auto pending = state_.pending.get();
  if (!pending) return;
  if (auto work = state_.timeoutWork.get()) work->cancel();
  state_.timeoutWork.set(std::nullopt);
  context_.sendAndClose(TavrelMessage(msg::PairingReject{reason}), pending->id, "Nearby pairing cancelled: " + reason);
  forget();
  if (const auto status = context_.status(); status && status->starts_with(pending->phoneDisplayName)) {
    context_.setStatus(std::nullopt);
  }
  context_.closePairingWindowIfExpired();
}

void NearbyPairing::clientRemoved(HostClientID client) {
  const auto& pending = state_.pending.get();
  if (!pending || pending->id != client) return;
  if (auto work = state_.timeoutWork.get()) work->cancel();
  state_.timeoutWork.set(std::nullopt);
  forget();
  context_.closePairingWindowIfExpired();
}

void NearbyPairing::forget() {
  state_.pending.set(std::nullopt);
  state_.ephemeral.set(nullptr);
  phoneEndpointID_.reset();
}

}  // namespace tavrel
