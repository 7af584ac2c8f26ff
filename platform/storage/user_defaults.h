#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/byte_buffer.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/storage_error.h"

namespace tavrel {

// A user-defaults suite: typed values under text keys, kept in one JSON object file
// StoragePaths::config()/"<suite>.json" (mode 0600). Keys are used exactly as given; the dots
// in "quolm.tavrel.mic.allowed" are part of the key, not a path.
//
// A value stored with another type reads as absent (an integer read as a double is the one
// widening allowed). Byte strings are kept as {"$data": "<base64>"} so they never read as
// text; dates likewise as {"$date": seconds since 2001}. Every change rewrites the file atomically. Another process's changes are seen at the
// next call (the file's stamp is checked each time). A file that is not a JSON object is moved
// aside to "<file>.unreadable" (never overwritten) and the suite starts empty.
//
// Safe to call from any thread.
class UserDefaults {
 public:
  static constexpr std::string_view kStandardSuite = "quolm.tavrel";
  static constexpr std::string_view kGroupSuite = "group.quolm.Tavrel";

  // The suite's file is resolved now, under the current TAVREL_HOME or XDG folders.
  explicit UserDefaults(std::string_view suite = kStandardSuite);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::filesystem::path& file() const { return file_; }

  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<std::int64_t> integerValue(std::string_view key) const;
  std::optional<double> doubleValue(std::string_view key) const;
  std::optional<std::string> stringValue(std::string_view key) const;
  std::optional<Bytes> dataValue(std::string_view key) const;
  // Dates are seconds since 2001-01-01 UTC, kept as {"$date": seconds} so a plain number or
  // text under the key never reads as a date.
  std::optional<double> dateValue(std::string_view key) const;
  std::optional<std::vector<std::string>> stringArrayValue(std::string_view key) const;
  // A JSON object (not a byte string).
  std::optional<nlohmann::json> dictionaryValue(std::string_view key) const;
  // Whatever is stored, as it is stored.
  std::optional<nlohmann::json> jsonValue(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Every key and value, for diagnostics.
  nlohmann::json snapshot() const;

  // Setters fail without changing anything when the file cannot be read or written, or with
  // `invalidValue` for what JSON cannot hold (non-finite numbers, text that is not UTF-8).
  std::expected<void, StorageError> setBool(std::string_view key, bool value);
  std::expected<void, StorageError> setInteger(std::string_view key, std::int64_t value);
  std::expected<void, StorageError> setDouble(std::string_view key, double value);
  std::expected<void, StorageError> setString(std::string_view key, std::string_view value);
  std::expected<void, StorageError> setData(std::string_view key, ByteView value);
  std::expected<void, StorageError> setDate(std::string_view key, double secondsSince2001);
  std::expected<void, StorageError> setStringArray(std::string_view key, const std::vector<std::string>& value);
  std::expected<void, StorageError> setDictionary(std::string_view key, const nlohmann::json& object);
  std::expected<void, StorageError> setJson(std::string_view key, const nlohmann::json& value);
  std::expected<void, StorageError> remove(std::string_view key);

 private:
  std::optional<nlohmann::json> lookup(std::string_view key) const;
  std::expected<void, StorageError> store(std::string_view key, std::optional<nlohmann::json> value);
  void refreshLocked() const;
  void setAsideLocked() const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable nlohmann::json values_ = nlohmann::json::object();
  mutable std::optional<FileStamp> stamp_;
  // Set while the file exists but cannot be read: writing then would destroy it.
  mutable std::optional<StorageError> readError_;
};

}  // namespace tavrel
