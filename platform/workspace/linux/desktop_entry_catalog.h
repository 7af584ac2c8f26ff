#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/workspace/application_catalog.h"

namespace tavrel {

// The applications of the desktop entries (".desktop" files) in the "applications" folders of
// the XDG data folders. A folder earlier in the list wins for an identifier, also when its
// entry is hidden (that removes the application). Only entries of type Application with a
// name and a command are listed (those kept off menus are still found by application()); a file
// over kMaxEntryBytes or beyond kMaxEntries is skipped.
// Read on each call: nothing is cached.
class DesktopEntryCatalog final : public ApplicationCatalog {
 public:
  static constexpr std::size_t kMaxEntryBytes = 64 * 1024;
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr int kMaxDepth = 4;

  // The folders of $XDG_DATA_HOME (else ~/.local/share) and $XDG_DATA_DIRS (else
  // /usr/local/share:/usr/share), each with "applications" added, in that order.
  static std::vector<std::filesystem::path> standardFolders();

  explicit DesktopEntryCatalog(std::vector<std::filesystem::path> folders = standardFolders())
      : folders_(std::move(folders)) {}

  std::vector<InstalledApplication> installedApplications() override;
  bool launch(const std::string& identifier) override;
  std::optional<InstalledApplication> application(const std::string& identifier) override;

 private:
  std::vector<std::filesystem::path> folders_;
};

}  // namespace tavrel
