#include "platform/workspace/linux/desktop_entry_catalog.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/system/spawn_program.h"
#include "platform/workspace/linux/desktop_entry.h"

namespace tavrel {

namespace {

std::vector<std::filesystem::path> splitFolders(const char* value, const char* fallback) {
  std::string list = value && *value ? value : fallback;
  std::vector<std::filesystem::path> out;
  std::stringstream stream(list);
  std::string part;
  while (std::getline(stream, part, ':')) {
    // Relative entries are not data folders.
    if (!part.empty() && part.front() == '/') out.emplace_back(part);
  }
  return out;
}

std::optional<std::string> readBounded(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error || size > DesktopEntryCatalog::kMaxEntryBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(DesktopEntryCatalog::kMaxEntryBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The file grew past the bound while it was read.
  if (text.size() > DesktopEntryCatalog::kMaxEntryBytes) return std::nullopt;
  return text;
}

// The identifier of an entry at `relative` inside an applications folder.
std::string identifierOf(const std::filesystem::path& relative) {
  std::string id;
  for (const auto& part : relative) {
    if (!id.empty()) id.push_back('-');
    id += part.string();
  }
  return id.substr(0, id.size() - std::string_view(".desktop").size());
}

struct Found {
  std::optional<InstalledApplication> app;  // none: hidden or not an application
  bool shown = false;                       // listed to people (not kept off menus)
};

// Every entry, first folder first; an identifier already seen is not read again.
std::map<std::string, Found> scan(const std::vector<std::filesystem::path>& folders) {
  std::map<std::string, Found> found;
  std::size_t files = 0;
  for (const auto& folder : folders) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                      error);
    if (error) continue;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it.depth() >= DesktopEntryCatalog::kMaxDepth) it.disable_recursion_pending();
      const auto& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
      if (++files > DesktopEntryCatalog::kMaxEntries) return found;
      const std::string id = identifierOf(path.lexically_relative(folder));
      if (id.empty() || found.contains(id)) continue;
      Found entry;
      if (const auto text = readBounded(path)) {
        if (const auto parsed = parseDesktopEntry(*text)) {
          const auto command = splitDesktopExec(parsed->exec);
          if (!parsed->hidden && parsed->type == "Application" && !parsed->name.empty() && command) {
            entry.app = InstalledApplication{id, parsed->name, *command, parsed->icon, parsed->startupWMClass};
            entry.shown = !parsed->noDisplay;
          }
        }
      }
      // A hidden or broken entry still takes its identifier away from later folders.
      found.emplace(id, std::move(entry));
    }
  }
  return found;
}

}  // namespace

std::vector<std::filesystem::path> DesktopEntryCatalog::standardFolders() {
  std::vector<std::filesystem::path> folders;
  const char* home = std::getenv("HOME");
  const std::string dataHomeFallback = home && *home ? std::string(home) + "/.local/share" : std::string();
  for (auto& folder : splitFolders(std::getenv("XDG_DATA_HOME"), dataHomeFallback.c_str())) {
    folders.push_back(folder / "applications");
  }
  for (auto& folder : splitFolders(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) {
    folders.push_back(folder / "applications");
  }
  return folders;
}

std::vector<InstalledApplication> DesktopEntryCatalog::installedApplications() {
  std::vector<InstalledApplication> apps;
  for (auto& [id, entry] : scan(folders_)) {
    if (entry.app && entry.shown) apps.push_back(std::move(*entry.app));
  }
  return apps;
}

std::optional<InstalledApplication> DesktopEntryCatalog::application(const std::string& identifier) {
  std::vector<InstalledApplication> apps;
  for (auto& [id, entry] : scan(folders_)) {
    if (entry.app) apps.push_back(std::move(*entry.app));
  }
  return matchApplication(apps, identifier);
}

bool DesktopEntryCatalog::launch(const std::string& identifier) {
  const auto found = scan(folders_);
  const auto entry = found.find(identifier);
  if (entry == found.end() || !entry->second.app) return false;
  // The application outlives this process's interest in it: its own session.
  return spawnProgram(entry->second.app->command, {.ownSession = true});
}

}  // namespace tavrel
