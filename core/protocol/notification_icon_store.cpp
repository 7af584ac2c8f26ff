#include "core/protocol/notification_icon_store.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/models/json_coding.h"
#include "core/models/tavrel_shared_container.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// The list holds bundle identifiers; a file beyond this is not one of ours.
constexpr std::size_t kWantedReadLimit = std::size_t{1} << 20;

std::optional<fs::path> wantedListFile() {
  auto container = TavrelSharedContainer::containerURL();
  if (!container) return std::nullopt;
  return *container / "Library" / "notification-wanted-icons";
}

// Missing, unreadable or not a JSON array of strings: an empty list.
std::vector<std::string> readWanted(const fs::path& file) {
  auto bytes = AtomicFile::read(file, kWantedReadLimit);
  if (!bytes) return {};
  auto text = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return decodeJsonValue<std::vector<std::string>>(text).value_or(std::vector<std::string>{});
}

}  // namespace

fs::path NotificationIconStore::directory() {
  fs::path folder;
  if (auto container = TavrelSharedContainer::containerURL()) {
    folder = *container / "Library" / "Caches" / "AppIcons";
  } else if (auto caches = StoragePaths::caches(); !caches.empty()) {
    folder = caches / "AppIcons";
  } else if (auto temporary = StoragePaths::temporary(); !temporary.empty()) {
    folder = temporary / "AppIcons";
  } else {
    return "AppIcons";  // nowhere private to make it; callers find no icons
  }
  StoragePaths::ensureDirectory(folder, 0700);
  return folder;
}

fs::path NotificationIconStore::fileURL(std::string_view bundleIdentifier) {
  std::string name(bundleIdentifier);
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), ':', '_');
  std::replace(name.begin(), name.end(), '\0', '_');
  return directory() / (name + ".png");
}

void NotificationIconStore::recordWanted(std::string_view bundleIdentifier) {
  if (bundleIdentifier.empty()) return;
  auto file = wantedListFile();
  if (!file) return;
  std::vector<std::string> wanted = readWanted(*file);
  if (std::find(wanted.begin(), wanted.end(), bundleIdentifier) != wanted.end()) return;
  wanted.emplace_back(bundleIdentifier);
  auto text = encodeJsonValue(wanted);
  if (!text) return;
  StoragePaths::ensureDirectory(file->parent_path(), 0700);
  (void)AtomicFile::write(*file, asBytes(*text), 0600);
}

std::vector<std::string> NotificationIconStore::takeWanted() {
  auto file = wantedListFile();
  if (!file) return {};
  std::vector<std::string> wanted = readWanted(*file);
  if (!wanted.empty()) {
    std::error_code ignored;
    fs::remove(*file, ignored);
  }
  return wanted;
}

}  // namespace tavrel
