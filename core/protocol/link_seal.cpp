#include "core/protocol/link_seal.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavrel::link_seal {

Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t size = 0;
  for (ByteView part : parts) size += part.size();
  Bytes out(size);
  std::size_t at = 0;
  for (ByteView part : parts) {
    if (!part.empty()) std::memcpy(out.data() + at, part.data(), part.size());
    at += part.size();
  }
  return out;
}

std::expected<void, crypto::CryptoError> sealInto(crypto::KeyedAesGcm& key, const Salt& salt, std::uint8_t direction,
                                                  std::uint64_t counter, ByteView plaintext,
                                                  std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kOverhead) return std::unexpected(crypto::CryptoError::invalidArgument);
  // The nonce is written after the plaintext's position is fixed: when sealing in place the
  // plaintext starts right after it and is left alone.
  std::uint8_t nonce[kNonceSize];
  std::copy(salt.begin(), salt.end(), nonce);
  putCounter(nonce + kSaltSize, counter);
  const auto aad = associatedData(direction, counter);
  auto sealed = key.sealInto(nonce, plaintext, aad, out.subspan(kNonceSize));
  if (!sealed) return sealed;
  std::copy(nonce, nonce + kNonceSize, out.data());
  return {};
}

std::expected<void, crypto::CryptoError> sealInto(crypto::KeyedAesGcm& key, const Salt& salt, std::uint8_t direction,
                                                  std::uint64_t counter, ByteView head, ByteView tail,
                                                  std::span<std::uint8_t> out) {
  if (out.size() != head.size() + tail.size() + kOverhead) {
    return std::unexpected(crypto::CryptoError::invalidArgument);
  }
  std::uint8_t* nonce = out.data();
  std::copy(salt.begin(), salt.end(), nonce);
  putCounter(nonce + kSaltSize, counter);
  const auto aad = associatedData(direction, counter);
  return key.sealInto(ByteView(nonce, kNonceSize), head, tail, aad, out.subspan(kNonceSize));
}

std::uint64_t counterOf(ByteView blob) {
  std::uint64_t counter = 0;
  for (int i = 7; i >= 0; --i) counter = counter << 8 | blob[kSaltSize + i];
  return counter;
}

std::expected<void, crypto::CryptoError> openInto(crypto::KeyedAesGcm& key, std::uint8_t direction, ByteView blob,
                                                  std::span<std::uint8_t> out) {
  if (blob.size() < kOverhead || out.size() != blob.size() - kOverhead) {
    return std::unexpected(crypto::CryptoError::invalidArgument);
  }
  const auto aad = associatedData(direction, counterOf(blob));
  return key.openInto(blob.first(kNonceSize), blob.subspan(kNonceSize), aad, out);
}

}  // namespace tavrel::link_seal
