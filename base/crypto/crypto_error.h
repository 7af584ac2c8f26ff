#pragma once

#include <string_view>

namespace tavrel::crypto {

// What can go wrong in the crypto kit. Callers usually only need to tell a peer's bad input
// (invalidKey, invalidArgument, authenticationFailed, weakSharedSecret) from a local fault.
enum class CryptoError {
  randomFailed,          // the system's secure random source gave nothing; never fall back
  invalidKey,            // a key of the wrong length or one the library cannot use
  invalidArgument,       // a nonce, buffer or output length that does not fit the operation
  authenticationFailed,  // a sealed box whose tag does not match its key, nonce and data
  weakSharedSecret,      // a key agreement that produced the all-zero secret (low-order peer key)
  internalFailure,       // the library failed where it should not (memory, provider)
};

std::string_view describe(CryptoError error);

}  // namespace tavrel::crypto
