#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/ed25519.h"

namespace tavrel {

// Why a node-key signature was refused. Peers send the endpoint identifier and the signature,
// so both can be malformed as well as simply wrong.
enum class NodeSignatureError {
  malformedEndpointID,  // not 64 lowercase hexadecimal characters
  malformedSignature,   // not 64 bytes
  badSignature,         // does not verify over the given bytes
};
std::string_view describe(NodeSignatureError error);

// A node's identity: an Ed25519 key whose seed is the node's 32-byte secret. Its endpoint
// identifier, the name by which both transports and pairing know the node, is the lowercase
// hexadecimal text of the public key (64 characters; log lines show only the first 10).
//
// Copies share one immutable key and may be used from several threads. The secret is not kept.
class NodeKey {
 public:
  static constexpr std::size_t endpointIDLength = 64;
  static constexpr std::size_t loggedIDLength = 10;

  // A secret that is not 32 bytes is `invalidKey`.
  static std::expected<NodeKey, crypto::CryptoError> fromSecret(ByteView secret);

  const std::string& endpointID() const { return endpointID_; }
  const crypto::Ed25519PublicKey& publicKey() const { return key_.publicKey(); }
  std::expected<crypto::Ed25519Signature, crypto::CryptoError> sign(ByteView message) const;

  static std::string endpointID(const crypto::Ed25519PublicKey& publicKey);
  // The public key an identifier names, or nothing when the text is not exactly 64 lowercase
  // hexadecimal characters: one key has one identifier, so a peer cannot pass as a second
  // trusted phone by writing its key in capitals.
  static std::optional<crypto::Ed25519PublicKey> publicKey(std::string_view endpointID);
  // The prefix of an identifier that log lines show.
  static std::string_view loggedID(std::string_view endpointID);

  // Checks `signature` over `message` against the key that `endpointID` names.
  static std::expected<void, NodeSignatureError> verify(std::string_view endpointID, ByteView message,
                                                        ByteView signature);

 private:
  NodeKey(crypto::Ed25519PrivateKey key, std::string endpointID)
      : key_(std::move(key)), endpointID_(std::move(endpointID)) {}

  crypto::Ed25519PrivateKey key_;
  std::string endpointID_;
};

}  // namespace tavrel
