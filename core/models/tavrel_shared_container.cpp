#include "core/models/tavrel_shared_container.h"

#include <string>
#include <system_error>

#include "platform/storage/storage_paths.h"

namespace tavrel {

std::optional<std::filesystem::path> TavrelSharedContainer::containerURL() {
  const std::filesystem::path container = StoragePaths::groupContainer(std::string(appGroupID).c_str());
  if (!StoragePaths::ensureDirectory(container, 0700)) return std::nullopt;
  return container;
}

std::string_view TavrelSharedContainer::defaultsSuite() {
  return isAvailable() ? UserDefaults::kGroupSuite : UserDefaults::kStandardSuite;
}

std::unique_ptr<UserDefaults> TavrelSharedContainer::defaults() {
  return std::make_unique<UserDefaults>(defaultsSuite());
}

std::optional<std::filesystem::path> TavrelSharedContainer::outboxURL() {
  auto container = containerURL();
  if (!container) return std::nullopt;
  return *container / std::string(outboxFolderName);
}

}  // namespace tavrel
