#include "host/session/trusted_phone_store.h"

#include <algorithm>

#include "base/base64.h"
#include "base/crypto/random.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/stored_list_decoding.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

std::expected<TrustedPhoneStore::Entry, JsonDecodeError> JsonCoding<TrustedPhoneStore::Entry>::decode(
    const nlohmann::json& value) {
  JsonFields fields(value);
  TrustedPhoneStore::Entry entry;
  entry.phoneEndpointID = fields.required<std::string>("phoneEndpointID");
  entry.displayName = fields.required<std::string>("displayName");
  entry.allowedAt = fields.required<double>("allowedAt");
  entry.deviceKind = fields.decodeIfPresent<ClientDeviceKind>("deviceKind");
  entry.pushToken = fields.optional<std::string>("pushToken");
  entry.pushTokenIsProduction = fields.optional<bool>("pushTokenIsProduction");
  auto key = fields.optional<std::string>("notificationKey");
  entry.lastConnectedAt = fields.optional<double>("lastConnectedAt");
  entry.hasConnectedRemotely = fields.optional<bool>("hasConnectedRemotely");
  if (fields.error()) return std::unexpected(*fields.error());
  if (key) {
    auto bytes = base64Decode(*key);
    if (!bytes) return std::unexpected(JsonDecodeError{"\"notificationKey\" is not Base64"});
    entry.notificationKey = std::move(*bytes);
  }
  return entry;
}

nlohmann::ordered_json JsonCoding<TrustedPhoneStore::Entry>::encode(const TrustedPhoneStore::Entry& entry) {
  std::optional<std::string> key;
  if (entry.notificationKey) key = base64Encode(*entry.notificationKey);
  return JsonObjectWriter()
      .put("phoneEndpointID", entry.phoneEndpointID)
      .put("displayName", entry.displayName)
      .put("allowedAt", entry.allowedAt)
      .putRawValueIfPresent("deviceKind", entry.deviceKind)
      .putIfPresent("pushToken", entry.pushToken)
      .putIfPresent("pushTokenIsProduction", entry.pushTokenIsProduction)
      .putIfPresent("notificationKey", key)
      .putIfPresent("lastConnectedAt", entry.lastConnectedAt)
      .putIfPresent("hasConnectedRemotely", entry.hasConnectedRemotely)
      .take();
}

TrustedPhoneStore::TrustedPhoneStore(UserDefaults& defaults, const Clock& clock) : defaults_(defaults), clock_(clock) {
  load();
}

void TrustedPhoneStore::sortNewestFirst(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.allowedAt > b.allowedAt; });
}

template <class F>
void TrustedPhoneStore::changeEntries(F&& change) {
  entries_.mutate(std::forward<F>(change));
  const bool remote = std::ranges::any_of(*entries_, [](const Entry& e) { return e.hasConnectedRemotely == true; });
  hasRemoteDevice_.set(remote);
}

void TrustedPhoneStore::load() {
  auto data = defaults_.dataValue(defaultsKey);
  if (!data) return;
  auto list = StoredListDecoding::decode<Entry>(*data, defaultsKey, defaults_);
  sortNewestFirst(list);
  changeEntries([&](std::vector<Entry>& entries) { entries = std::move(list); });
}

void TrustedPhoneStore::persist() {
  auto text = encodeJsonValue(*entries_);
  if (!text) {
    TavrelLogSink::emit("TavrelMac: TrustedPhoneStore persist failed — %@", text.error().description);
    return;
  }
  if (auto stored = defaults_.setData(defaultsKey, asBytes(*text)); !stored) {
    TavrelLogSink::emit("TavrelMac: TrustedPhoneStore persist failed — %@", stored.error().description());
  }
}

bool TrustedPhoneStore::isTrusted(std::string_view phoneEndpointID) const {
  return std::ranges::find(*entries_, phoneEndpointID, &Entry::phoneEndpointID) != entries_->end();
}

void TrustedPhoneStore::allow(const std::string& phoneEndpointID, const std::string& displayName,
                              std::optional<ClientDeviceKind> deviceKind) {
  denyUntil_.mutate([&](auto& map) { map.erase(phoneEndpointID); });
  const double now = clock_.wallNow();
  changeEntries([&](std::vector<Entry>& entries) {
    auto it = std::ranges::find(entries, phoneEndpointID, &Entry::phoneEndpointID);
    if (it != entries.end()) {
      it->displayName = displayName;
      if (deviceKind) it->deviceKind = deviceKind;
    } else {
      entries.push_back(Entry{.phoneEndpointID = phoneEndpointID,
                              .displayName = displayName,
                              .allowedAt = now,
                              .deviceKind = deviceKind});
    }
    sortNewestFirst(entries);
  });
  persist();
}

void TrustedPhoneStore::remove(std::string_view phoneEndpointID) {
  changeEntries([&](std::vector<Entry>& entries) {
    std::erase_if(entries, [&](const Entry& e) { return e.phoneEndpointID == phoneEndpointID; });
  });
  persist();
}

void TrustedPhoneStore::removeAll() {
  changeEntries([](std::vector<Entry>& entries) { entries.clear(); });
  denyUntil_.set({});
  persist();
}

void TrustedPhoneStore::denyUntilTime(const std::string& phoneEndpointID, double until) {
  denyUntil_.mutate([&](auto& map) { map[phoneEndpointID] = until; });
}

bool TrustedPhoneStore::isInDenyCooldown(std::string_view phoneEndpointID) {
  auto it = denyUntil_->find(std::string(phoneEndpointID));
  if (it == denyUntil_->end()) return false;
  if (it->second > clock_.wallNow()) return true;
  denyUntil_.mutate([&](auto& map) { map.erase(std::string(phoneEndpointID)); });
  return false;
}

void TrustedPhoneStore::noteConnected(std::string_view phoneEndpointID, bool remotely, double at) {
  auto it = std::ranges::find(*entries_, phoneEndpointID, &Entry::phoneEndpointID);
  if (it == entries_->end()) return;
  bool stamp = false;
  if (remotely && it->hasConnectedRemotely != true) {
    stamp = true;
  } else if (!it->lastConnectedAt) {
    stamp = true;
  } else {
    stamp = at - *it->lastConnectedAt >= kStampInterval;
  }
  if (!stamp) return;
  changeEntries([&](std::vector<Entry>& entries) {
    auto& entry = *std::ranges::find(entries, phoneEndpointID, &Entry::phoneEndpointID);
    entry.lastConnectedAt = at;
    if (remotely) entry.hasConnectedRemotely = true;
  });
  persist();
}

void TrustedPhoneStore::setPushToken(const std::string& token, bool isProduction, std::string_view phoneEndpointID) {
  auto it = std::ranges::find(*entries_, phoneEndpointID, &Entry::phoneEndpointID);
  if (it == entries_->end()) return;
  std::optional<std::string> normalised;
  if (!token.empty()) normalised = token;
  if (normalised == it->pushToken && it->pushTokenIsProduction == isProduction) return;
  changeEntries([&](std::vector<Entry>& entries) {
    auto& entry = *std::ranges::find(entries, phoneEndpointID, &Entry::phoneEndpointID);
    entry.pushToken = normalised;
    entry.pushTokenIsProduction = normalised ? std::optional<bool>(isProduction) : std::nullopt;
  });
  persist();
}

std::optional<TrustedPhoneStore::PushTarget> TrustedPhoneStore::pushTarget(std::string_view phoneEndpointID) const {
  auto it = std::ranges::find(*entries_, phoneEndpointID, &Entry::phoneEndpointID);
  if (it == entries_->end() || !it->pushToken || it->pushToken->empty()) return std::nullopt;
  return PushTarget{*it->pushToken, it->pushTokenIsProduction.value_or(false)};
}

std::optional<Bytes> TrustedPhoneStore::notificationKey(std::string_view phoneEndpointID) {
  auto it = std::ranges::find(*entries_, phoneEndpointID, &Entry::phoneEndpointID);
  if (it == entries_->end()) return std::nullopt;
  if (it->notificationKey && it->notificationKey->size() == kNotificationKeyLength) return it->notificationKey;
  auto key = crypto::randomBytes(kNotificationKeyLength);
  if (!key) {
    TavrelLogSink::emit("TavrelMac: notification key not made — %@", crypto::describe(key.error()));
    return std::nullopt;
  }
  changeEntries([&](std::vector<Entry>& entries) {
    std::ranges::find(entries, phoneEndpointID, &Entry::phoneEndpointID)->notificationKey = *key;
  });
  persist();
  return std::move(*key);
}

}  // namespace tavrel
