#include "host/session/host_endpoint_identity.h"

#include "base/crypto/random.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/node_key.h"
#include "core/protocol/p2p_secret_key_store.h"
#include "core/protocol/tavrel_p2p_constants.h"

namespace tavrel {

namespace {

std::expected<NodeKey, std::string> loadNodeKey(P2PSecretKeyStore& store) {
  auto secret = store.loadOrCreate(TavrelP2PConstants::macKeychainAccount);
  if (!secret) return std::unexpected(secret.error().description());
  auto key = NodeKey::fromSecret(secret->view());
  if (!key) return std::unexpected(std::string(crypto::describe(key.error())));
  return std::move(*key);
}

}  // namespace

HostEndpointIdentity::HostEndpointIdentity(std::shared_ptr<P2PSecretKeyStore> keyStore)
    : keyStore_(std::move(keyStore)) {}

std::optional<std::string> HostEndpointIdentity::endpointID() const {
  auto key = loadNodeKey(*keyStore_);
  if (!key) {
    TavrelLogSink::emit("TavrelMac: host EndpointID load failed — %@", key.error());
    return std::nullopt;
  }
  return key->endpointID();
}

std::optional<Bytes> HostEndpointIdentity::sign(ByteView bytes) const {
  auto key = loadNodeKey(*keyStore_);
  if (!key) {
    TavrelLogSink::emit("TavrelMac: host sign failed — %@", key.error());
    return std::nullopt;
  }
  auto signature = key->sign(bytes);
  if (!signature) {
    TavrelLogSink::emit("TavrelMac: host sign failed — %@", crypto::describe(signature.error()));
    return std::nullopt;
  }
  return Bytes(signature->begin(), signature->end());
}

std::optional<Bytes> HostEndpointIdentity::randomBytes32() {
  auto bytes = crypto::randomBytes(32);
  if (!bytes) {
    TavrelLogSink::emit("TavrelMac: secure random source failed — %@", crypto::describe(bytes.error()));
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace tavrel
