#include "base/crypto/crypto_error.h"

namespace tavrel::crypto {

std::string_view describe(CryptoError error) {
  switch (error) {
    case CryptoError::randomFailed: return "secure random source failed";
    case CryptoError::invalidKey: return "invalid key";
    case CryptoError::invalidArgument: return "invalid argument";
    case CryptoError::authenticationFailed: return "authentication failed";
    case CryptoError::weakSharedSecret: return "key agreement produced a weak shared secret";
    case CryptoError::internalFailure: return "crypto library failure";
  }
  return "unknown crypto error";
}

}  // namespace tavrel::crypto
