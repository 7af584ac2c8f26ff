#include "tools/tavrel-client/nearby_pairing.h"

#include <utility>

#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/pairing_sas.h"

namespace tavrel {

NearbyPairing::NearbyPairing(NodeKey identity, std::string displayName, std::optional<std::string> machineFingerprint)
    : identity_(std::move(identity)),
      displayName_(std::move(displayName)),
      machineFingerprint_(std::move(machineFingerprint)) {}

std::expected<msg::PairingHello, std::string> NearbyPairing::hello() {
  auto ephemeral = LANSessionCrypto::generateEphemeralPrivateKey();
  if (!ephemeral) return std::unexpected("no ephemeral key: " + std::string(crypto::describe(ephemeral.error())));
  const auto pub = LANSessionCrypto::publicKeyBytes(*ephemeral);
  ephemeralPublic_.assign(pub.begin(), pub.end());
  ephemeral_ = std::move(*ephemeral);
  state_ = State::waitingForChallenge;
  return msg::PairingHello{identity_.endpointID(), ephemeralPublic_, displayName_, machineFingerprint_};
}

NearbyPairing::Step NearbyPairing::handle(const TavrelMessage& message) {
  if (const auto* challenge = message.getIf<msg::PairingChallenge>()) return this->challenge(*challenge);
  if (const auto* complete = message.getIf<msg::PairingComplete>()) {
    if (state_ != State::waitingForHost) return {};
    state_ = State::paired;
    return Step{.finished = "paired with " + complete->displayName};
  }
  if (const auto* reject = message.getIf<msg::PairingReject>()) {
    if (state_ == State::paired || state_ == State::refused) return {};
    state_ = State::refused;
    return Step{.finished = "refused: " + reject->reason};
  }
  return {};
}

NearbyPairing::Step NearbyPairing::challenge(const msg::PairingChallenge& challenge) {
  if (state_ != State::waitingForChallenge || !ephemeral_) return {};
  const Bytes signed_ = PairingSAS::pairingSignPayload(challenge.nonce, challenge.macEndpointID, challenge.macEphPublic);
  if (auto verified = NodeKey::verify(challenge.macEndpointID, signed_, challenge.macSig); !verified) {
    state_ = State::refused;
    return Step{.finished = "refused: the host's challenge did not verify (" +
                            std::string(describe(verified.error())) + ")"};
  }
  const Bytes transcript = PairingSAS::pairingTranscript(challenge.nonce, challenge.macEndpointID,
                                                         identity_.endpointID(), ephemeralPublic_,
                                                         challenge.macEphPublic);
  auto code = PairingSAS::derive(*ephemeral_, challenge.macEphPublic, transcript);
  if (!code) {
    state_ = State::refused;
    return Step{.finished = "refused: " + code.error().description()};
  }
  state_ = State::waitingForHost;
  return Step{.reply = TavrelMessage(msg::PairingConfirm{}), .code = *code};
}

}  // namespace tavrel
