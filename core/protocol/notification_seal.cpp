#include "core/protocol/notification_seal.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto/aes_gcm.h"
#include "base/crypto/random.h"

namespace tavrel {
namespace {

using SealError = NotificationSeal::SealError;
using crypto::AesGcm;

// The payload's "at" counts from 1970; the system's dates count from 2001.
constexpr double kSeconds1970To2001 = 978'307'200.0;

std::unexpected<SealError> failure(SealError::Kind kind, crypto::CryptoError cause = crypto::CryptoError::internalFailure) {
  return std::unexpected(SealError{kind, 0, cause});
}

std::optional<std::string> requiredString(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string SealError::description() const {
  switch (kind) {
    case Kind::tooLarge: return "Notification payload too large (" + std::to_string(byteCount) + " bytes)";
    case Kind::badKey: return "Notification key is not 32 bytes";
    case Kind::malformed: return "Notification could not be sealed";
    case Kind::cipher: return "Notification sealing failed: " + std::string(crypto::describe(cipherError));
  }
  return "Notification could not be sealed";
}

std::expected<NotificationSeal::Key, SealError> NotificationSeal::newKey() {
  auto bytes = crypto::randomSecret(keyLength);
  if (!bytes) return failure(SealError::Kind::cipher, bytes.error());
  return Key(std::move(*bytes));
}

std::expected<NotificationSeal::Key, SealError> NotificationSeal::key(ByteView bytes) {
  if (bytes.size() != keyLength) return failure(SealError::Kind::badKey);
  return Key(crypto::SecretBytes::copyOf(bytes));
}

std::string NotificationSeal::payloadJSON(const Payload& payload) {
  nlohmann::ordered_json object;
  object["app"] = payload.app;
  object["bundleID"] = payload.bundleID;
  object["title"] = payload.title;
  object["subtitle"] = payload.subtitle;
  object["body"] = payload.body;
  const double at = payload.at + kSeconds1970To2001;
  // A whole second is written without a fraction, as it was read.
  if (std::isfinite(at) && at == std::trunc(at) && std::fabs(at) < 9.0e15) {
    object["at"] = static_cast<std::int64_t>(at);
  } else {
    object["at"] = std::isfinite(at) ? at : 0.0;
  }
  // Text that is not UTF-8 is shown with replacement characters rather than refused.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<NotificationSeal::Payload> NotificationSeal::payloadFromJSON(std::string_view json) {
  const auto object = nlohmann::json::parse(json, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  Payload payload;
  auto app = requiredString(object, "app");
  auto title = requiredString(object, "title");
  auto subtitle = requiredString(object, "subtitle");
  auto body = requiredString(object, "body");
  const auto at = object.find("at");
  if (!app || !title || !subtitle || !body || at == object.end() || !at->is_number()) return std::nullopt;
  if (const auto bundle = object.find("bundleID"); bundle != object.end() && !bundle->is_null()) {
    if (!bundle->is_string()) return std::nullopt;
    payload.bundleID = bundle->get<std::string>();
  }
  payload.app = std::move(*app);
  payload.title = std::move(*title);
  payload.subtitle = std::move(*subtitle);
  payload.body = std::move(*body);
  payload.at = at->get<double>() - kSeconds1970To2001;
  return payload;
}

std::expected<NotificationSeal::Sealed, SealError> NotificationSeal::seal(const Payload& payload, const Key& key) {
  const std::string json = payloadJSON(payload);
  if (json.size() > maxPlaintextBytes) return std::unexpected(SealError{SealError::Kind::tooLarge, json.size()});
  Bytes box(AesGcm::kNonceSize + json.size() + AesGcm::kTagSize);
  const auto nonce = std::span(box).first(AesGcm::kNonceSize);
  if (auto random = crypto::fillRandom(nonce); !random) return failure(SealError::Kind::cipher, random.error());
  if (auto sealed = AesGcm::sealInto(key.bytes(), nonce, asBytes(json), {}, std::span(box).subspan(nonce.size()));
      !sealed) {
    return failure(SealError::Kind::cipher, sealed.error());
  }
  return Sealed{base64Encode(box), base64Encode(nonce)};
}

std::optional<NotificationSeal::Payload> NotificationSeal::unseal(const Sealed& sealed, const Key& key) {
  const auto box = base64Decode(sealed.ciphertext);
  if (!box || box->size() < AesGcm::kNonceSize + AesGcm::kTagSize) return std::nullopt;
  const ByteView all(*box);
  std::string json(box->size() - AesGcm::kNonceSize - AesGcm::kTagSize, '\0');
  const std::span out(reinterpret_cast<std::uint8_t*>(json.data()), json.size());
  if (!AesGcm::openInto(key.bytes(), all.first(AesGcm::kNonceSize), all.subspan(AesGcm::kNonceSize), {}, out)) {
    return std::nullopt;
  }
  return payloadFromJSON(json);
}

std::optional<std::pair<std::string, NotificationSeal::Payload>> NotificationSeal::openAny(
    const Sealed& sealed, const std::map<std::string, Key>& keys) {
  for (const auto& [owner, key] : keys) {
    if (auto payload = unseal(sealed, key)) return std::pair(owner, std::move(*payload));
  }
  return std::nullopt;
}

}  // namespace tavrel
