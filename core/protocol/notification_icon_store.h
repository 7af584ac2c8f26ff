#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// A small file store in the app group's container for the app icons of notifications: PNG
// files named after bundle identifiers, and the list of identifiers whose icon is wanted.
// Nothing here reports a failure; a lost write loses one recorded identifier. There is no
// lock: two processes recording at the same moment can lose one identifier, never the file.
struct NotificationIconStore {
  // <container>/Library/Caches/AppIcons; without a container "AppIcons" in this user's cache
  // folder for Tavrel, or in the temporary folder. Made (0700) when missing.
  static std::filesystem::path directory();
  // directory()/<identifier>.png with "/", ":" and NUL replaced by "_", so the file always
  // lies in the folder. Does not check that it exists.
  static std::filesystem::path fileURL(std::string_view bundleIdentifier);
  // Adds the identifier to the wanted list once; an empty one, or no container, does nothing.
  static void recordWanted(std::string_view bundleIdentifier);
  // The wanted list in recording order, emptied.
  static std::vector<std::string> takeWanted();

  NotificationIconStore() = delete;
};

}  // namespace tavrel
