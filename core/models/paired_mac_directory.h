#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/host_app_entry.h"
#include "core/models/json_coding.h"

namespace tavrel {

// A direct network address of a Mac that has carried a connection.
struct ProvenDirectPath {
  std::string address;
  double provenAt = 0;  // seconds since 2001-01-01 UTC

  bool operator==(const ProvenDirectPath&) const = default;
};

// One Mac a companion device has paired with.
struct PairedMacRecord {
  std::string endpointID;
  std::string displayName;
  double addedAt = 0;  // seconds since 2001-01-01 UTC
  std::optional<double> lastConnectedAt;
  std::optional<std::string> relayURL;
  // Stored exactly as given; the bounds on remembered paths are the caller's.
  std::optional<std::vector<ProvenDirectPath>> directPaths;
  std::optional<bool> prefersCurtain;
  std::optional<bool> prefersMute;
  std::optional<bool> hasSeenAudioDisclosure;
  std::optional<HostMacKind> hostKind;
  std::optional<bool> hostKindAutomatic;

  bool operator==(const PairedMacRecord&) const = default;
};

template <>
struct JsonCoding<ProvenDirectPath> {
  static std::expected<ProvenDirectPath, JsonDecodeError> decode(const nlohmann::json& value);
  static nlohmann::ordered_json encode(const ProvenDirectPath& path);
};

// "endpointID", "displayName" and "addedAt" are required; the rest may be missing or null.
// "hostKind" is its raw byte: a byte that names no kind reads as none, a value that is no
// byte makes the record unreadable.
template <>
struct JsonCoding<PairedMacRecord> {
  static std::expected<PairedMacRecord, JsonDecodeError> decode(const nlohmann::json& value);
  static nlohmann::ordered_json encode(const PairedMacRecord& record);
};

// The stored list of paired Macs: JSON data under `defaultsKey` in the app group's shared
// defaults (the standard defaults when there is no group). A change to one Mac is a load,
// a change and a save of the whole list; the last save wins.
struct PairedMacDirectory {
  static constexpr std::string_view defaultsKey = "quolm.tavrel.pairedMacs";
  static constexpr std::string_view migratedFlagKey = "quolm.tavrel.pairedMacs.migratedToGroup";

  // The readable records in stored order; never fails. Unreadable records are skipped and
  // the stored bytes kept aside (StoredListDecoding).
  static std::vector<PairedMacRecord> load();
  static void save(const std::vector<PairedMacRecord>& records);
  // Once per app group: copies a list from the standard defaults when the group holds none.
  static void migrateFromStandardIfNeeded();

  PairedMacDirectory() = delete;
};

}  // namespace tavrel
