#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"
#include "base/clock.h"
#include "base/tracked.h"
#include "core/models/client_capabilities.h"
#include "core/models/json_coding.h"

namespace tavrel {

class UserDefaults;

// The phones this host trusts, kept in the user defaults as a JSON list, and the phones
// refused until a given time (memory only). Main actor only.
//
// The stored record holds each phone's notification key and push token: neither is ever
// logged, and the defaults file stays 0600 (the suite's own mode).
class TrustedPhoneStore {
 public:
  static constexpr std::string_view defaultsKey = "quolm.tavrel.trustedPhones";
  static constexpr double kStampInterval = 60.0;
  static constexpr std::size_t kNotificationKeyLength = 32;

  struct Entry {
    std::string phoneEndpointID;
    std::string displayName;
    double allowedAt = 0;  // seconds since 2001
    std::optional<ClientDeviceKind> deviceKind;
    std::optional<std::string> pushToken;  // never empty
    std::optional<bool> pushTokenIsProduction;
    std::optional<Bytes> notificationKey;
    std::optional<double> lastConnectedAt;
    std::optional<bool> hasConnectedRemotely;
    const std::string& id() const { return phoneEndpointID; }
    bool operator==(const Entry&) const = default;
  };

  struct PushTarget {
    std::string token;
    bool isProduction = false;
    bool operator==(const PushTarget&) const = default;
  };

  // Reads the stored list at once.
  TrustedPhoneStore(UserDefaults& defaults, const Clock& clock);
  TrustedPhoneStore(const TrustedPhoneStore&) = delete;
  TrustedPhoneStore& operator=(const TrustedPhoneStore&) = delete;

  const Tracked<std::vector<Entry>>& entries() const { return entries_; }
  const Tracked<bool>& hasRemoteDevice() const { return hasRemoteDevice_; }
  const Tracked<std::map<std::string, double>>& denyUntil() const { return denyUntil_; }

  // Replaces the entries with the stored list, newest first. Never writes.
  void load();
  void persist();

  bool isTrusted(std::string_view phoneEndpointID) const;
  void allow(const std::string& phoneEndpointID, const std::string& displayName,
             std::optional<ClientDeviceKind> deviceKind);
  void remove(std::string_view phoneEndpointID);
  void removeAll();
  // Refuses the phone until `until` (seconds since 2001).
  void denyUntilTime(const std::string& phoneEndpointID, double until);
  bool isInDenyCooldown(std::string_view phoneEndpointID);
  void noteConnected(std::string_view phoneEndpointID, bool remotely, double at);
  void setPushToken(const std::string& token, bool isProduction, std::string_view phoneEndpointID);
  std::optional<PushTarget> pushTarget(std::string_view phoneEndpointID) const;
  // Made and stored on first use; absent when the phone is not trusted or no key can be made.
  std::optional<Bytes> notificationKey(std::string_view phoneEndpointID);

 private:
  template <class F>
  void changeEntries(F&& change);
  static void sortNewestFirst(std::vector<Entry>& entries);

  UserDefaults& defaults_;
  const Clock& clock_;
  Tracked<std::vector<Entry>> entries_;
  Tracked<bool> hasRemoteDevice_{false};
  Tracked<std::map<std::string, double>> denyUntil_;
};

template <>
struct JsonCoding<TrustedPhoneStore::Entry> {
  static std::expected<TrustedPhoneStore::Entry, JsonDecodeError> decode(const nlohmann::json& value);
  static nlohmann::ordered_json encode(const TrustedPhoneStore::Entry& entry);
};

}  // namespace tavrel
