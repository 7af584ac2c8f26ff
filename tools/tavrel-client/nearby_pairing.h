#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "base/crypto/x25519.h"
#include "core/protocol/node_key.h"
#include "core/protocol/tavrel_message.h"

namespace tavrel {

// The phone's side of nearby pairing over a plain LAN control connection: it introduces the
// phone with a fresh ephemeral key, checks the host's signed challenge, derives the six-digit
// code both screens show and confirms. The host trusts the phone once its user accepts the
// same code and answers pairingComplete. No I/O: the caller sends what it answers.
class NearbyPairing {
 public:
  enum class State { idle, waitingForChallenge, waitingForHost, paired, refused };
  struct Step {
    std::optional<TavrelMessage> reply;
    std::optional<std::string> code;        // the code to show, once
    std::optional<std::string> finished;    // "paired with NAME" or the refusal, once
  };

  NearbyPairing(NodeKey identity, std::string displayName, std::optional<std::string> machineFingerprint);

  // The opening message; a new ephemeral key each time.
  std::expected<msg::PairingHello, std::string> hello();
  // One message from the host; anything but the pairing messages is ignored.
  Step handle(const TavrelMessage& message);

  State state() const { return state_; }

 private:
  Step challenge(const msg::PairingChallenge& challenge);

  NodeKey identity_;
  std::string displayName_;
  std::optional<std::string> machineFingerprint_;
  std::optional<crypto::X25519PrivateKey> ephemeral_;
  Bytes ephemeralPublic_;
  State state_ = State::idle;
};

}  // namespace tavrel
