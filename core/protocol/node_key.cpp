#include "core/protocol/node_key.h"

namespace tavrel {

std::string_view describe(NodeSignatureError error) {
  switch (error) {
    case NodeSignatureError::malformedEndpointID: return "Endpoint identifier is not a public key";
    case NodeSignatureError::malformedSignature: return "Signature is malformed";
    case NodeSignatureError::badSignature: return "Signature does not verify";
  }
  return "Signature does not verify";
}

std::expected<NodeKey, crypto::CryptoError> NodeKey::fromSecret(ByteView secret) {
  auto key = crypto::Ed25519PrivateKey::fromSeed(secret);
  if (!key) return std::unexpected(key.error());
  std::string id = endpointID(key->publicKey());
  return NodeKey(std::move(*key), std::move(id));
}

std::expected<crypto::Ed25519Signature, crypto::CryptoError> NodeKey::sign(ByteView message) const {
  return key_.sign(message);
}

std::string NodeKey::endpointID(const crypto::Ed25519PublicKey& publicKey) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(endpointIDLength);
  for (std::uint8_t b : publicKey) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::optional<crypto::Ed25519PublicKey> NodeKey::publicKey(std::string_view endpointID) {
  if (endpointID.size() != endpointIDLength) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  crypto::Ed25519PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = nibble(endpointID[2 * i]);
    const int low = nibble(endpointID[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = std::uint8_t(high << 4 | low);
  }
  return key;
}

std::string_view NodeKey::loggedID(std::string_view endpointID) { return endpointID.substr(0, loggedIDLength); }

std::expected<void, NodeSignatureError> NodeKey::verify(std::string_view endpointID, ByteView message,
                                                        ByteView signature) {
  const auto key = publicKey(endpointID);
  if (!key) return std::unexpected(NodeSignatureError::malformedEndpointID);
  if (signature.size() != std::tuple_size_v<crypto::Ed25519Signature>) {
    return std::unexpected(NodeSignatureError::malformedSignature);
  }
  if (!crypto::verifyEd25519(*key, message, signature)) return std::unexpected(NodeSignatureError::badSignature);
  return {};
}

}  // namespace tavrel
