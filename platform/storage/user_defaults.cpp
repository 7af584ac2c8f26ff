#include "platform/storage/user_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "base/base64.h"
#include "platform/storage/file_lock.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr const char* kDataTag = "$data";
constexpr const char* kDateTag = "$date";
// A settings file beyond this is not ours to load into memory.
constexpr std::size_t kReadLimit = std::size_t{16} << 20;

bool isDataTag(const json& value) {
  return value.is_object() && value.size() == 1 && value.contains(kDataTag) && value[kDataTag].is_string();
}

bool isDateTag(const json& value) {
  return value.is_object() && value.size() == 1 && value.contains(kDateTag) && value[kDateTag].is_number() &&
         std::isfinite(value[kDateTag].get<double>());
}

// JSON has no NaN or infinity; the serialiser would quietly write null instead.
bool allFinite(const json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!allFinite(item)) return false;
    }
  }
  return true;
}

std::unexpected<StorageError> invalidValue() { return std::unexpected(StorageError{StorageError::Code::invalidValue}); }

std::string safeFileName(std::string_view suite) {
  std::string name(suite);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name + ".json";
}

}  // namespace

UserDefaults::UserDefaults(std::string_view suite) : file_(StoragePaths::config() / safeFileName(suite)) {}

void UserDefaults::refreshLocked() const {
  auto current = AtomicFile::stamp(file_);
  if (!current) {
    readError_ = current.error();
    return;
  }
  if (!*current) {
    values_ = json::object();
    stamp_.reset();
    readError_.reset();
    return;
  }
  if (stamp_ && **current == *stamp_) return;

  FileStamp readStamp;
  auto bytes = AtomicFile::read(file_, kReadLimit, &readStamp);
  if (!bytes) {
    if (bytes.error().code == StorageError::Code::notFound) {
      values_ = json::object();
      stamp_.reset();
      readError_.reset();
    } else {
      readError_ = bytes.error();
    }
    return;
  }
  json parsed = json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    setAsideLocked();
    return;
  }
  values_ = std::move(parsed);
  stamp_ = readStamp;
  readError_.reset();
}

void UserDefaults::setAsideLocked() const {
  values_ = json::object();
  stamp_.reset();
  // Keep every damaged copy: a name already taken by an earlier one gets a number.
  for (int n = 1; n < 1000; ++n) {
    std::filesystem::path aside = file_;
    aside += n == 1 ? std::string(".unreadable") : ".unreadable-" + std::to_string(n);
    if (::link(file_.c_str(), aside.c_str()) == 0) {
      ::unlink(file_.c_str());
      readError_.reset();
      return;
    }
    if (errno == EEXIST) continue;
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0 && errno == ENOENT && ::rename(file_.c_str(), aside.c_str()) == 0) {
      readError_.reset();
      return;
    }
    break;
  }
  // The damaged file could not be moved: refuse to write over it.
  readError_ = StorageError{StorageError::Code::ioFailure, errno};
}

std::optional<nlohmann::json> UserDefaults::lookup(std::string_view key) const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return *it;
}

std::expected<void, StorageError> UserDefaults::store(std::string_view key, std::optional<nlohmann::json> value) {
  std::lock_guard lock(mutex_);
  if (!StoragePaths::ensureDirectory(file_.parent_path(), 0700)) {
    return std::unexpected(StorageError::fromErrno(errno));
  }
  // Every handle, in this process or another, changes the file under this lock, from the
  // version it has just read: a change read before another handle's write would put back the
  // file as it was and lose that write.
  const FileLock fileLock(file_.parent_path() / ("." + file_.filename().string() + ".lock"));
  refreshLocked();
  if (readError_) return std::unexpected(*readError_);

  json next = values_;
  if (value) {
    next[std::string(key)] = std::move(*value);
  } else if (next.erase(std::string(key)) == 0) {
    return {};
  }
  std::string text;
  try {
    text = next.dump(2) + "\n";
  } catch (const json::exception&) {
    return invalidValue();  // text that is not UTF-8, in a key or a value
  }
  auto written = AtomicFile::write(file_, asBytes(text), 0600);
  if (!written) return std::unexpected(written.error());
  values_ = std::move(next);
  stamp_ = *written;
  return {};
}

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
  auto value = lookup(key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integerValue(std::string_view key) const {
  auto value = lookup(key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
  auto value = lookup(key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> UserDefaults::stringValue(std::string_view key) const {
  auto value = lookup(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<Bytes> UserDefaults::dataValue(std::string_view key) const {
  auto value = lookup(key);
  if (!value || !isDataTag(*value)) return std::nullopt;
  return base64Decode((*value)[kDataTag].get_ref<const std::string&>());
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayValue(std::string_view key) const {
  auto value = lookup(key);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<nlohmann::json> UserDefaults::dictionaryValue(std::string_view key) const {
  auto value = lookup(key);
  if (!value || !value->is_object() || isDataTag(*value) || isDateTag(*value)) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> UserDefaults::jsonValue(std::string_view key) const { return lookup(key); }

bool UserDefaults::contains(std::string_view key) const { return lookup(key).has_value(); }

nlohmann::json UserDefaults::snapshot() const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return values_;
}

std::expected<void, StorageError> UserDefaults::setBool(std::string_view key, bool value) { return store(key, json(value)); }

std::expected<void, StorageError> UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  return store(key, json(value));
}

std::expected<void, StorageError> UserDefaults::setDouble(std::string_view key, double value) {
  if (!std::isfinite(value)) return invalidValue();
  return store(key, json(value));
}

std::expected<void, StorageError> UserDefaults::setString(std::string_view key, std::string_view value) {
  return store(key, json(std::string(value)));
}

std::expected<void, StorageError> UserDefaults::setData(std::string_view key, ByteView value) {
  return store(key, json{{kDataTag, base64Encode(value)}});
}

std::expected<void, StorageError> UserDefaults::setDate(std::string_view key, double secondsSince2001) {
  return store(key, json{{kDateTag, secondsSince2001}});
}

std::optional<double> UserDefaults::dateValue(std::string_view key) const {
  auto value = lookup(key);
  if (!value || !isDateTag(*value)) return std::nullopt;
  return (*value)[kDateTag].get<double>();
}

std::expected<void, StorageError> UserDefaults::setStringArray(std::string_view key,
                                                               const std::vector<std::string>& value) {
  return store(key, json(value));
}

std::expected<void, StorageError> UserDefaults::setDictionary(std::string_view key, const nlohmann::json& object) {
  if (!object.is_object()) return invalidValue();
  return setJson(key, object);
}

std::expected<void, StorageError> UserDefaults::setJson(std::string_view key, const nlohmann::json& value) {
  if (value.is_discarded() || !allFinite(value)) return invalidValue();
  return store(key, value);
}

std::expected<void, StorageError> UserDefaults::remove(std::string_view key) { return store(key, std::nullopt); }

}  // namespace tavrel
