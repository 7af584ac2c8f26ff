#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/byte_buffer.h"

namespace tavrel {

class P2PSecretKeyStore;

// The host's own node identity: its endpoint identifier, signatures with its node secret, and
// 32-byte nonces. The secret is read from the key store on every call (made on first use);
// nothing is cached here. Any thread.
class HostEndpointIdentity {
 public:
  explicit HostEndpointIdentity(std::shared_ptr<P2PSecretKeyStore> keyStore);

  // Absent, after a log line, when the secret cannot be loaded, made or used.
  std::optional<std::string> endpointID() const;
  std::optional<Bytes> sign(ByteView bytes) const;
  // Bytes from the system's secure random source; absent when it fails (no weaker fallback).
  static std::optional<Bytes> randomBytes32();

  P2PSecretKeyStore& keyStore() const { return *keyStore_; }

 private:
  std::shared_ptr<P2PSecretKeyStore> keyStore_;
};

}  // namespace tavrel
