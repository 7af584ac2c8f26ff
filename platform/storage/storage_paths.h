#pragma once

#include <filesystem>

namespace tavrel {

// Where the host keeps its files on Linux. `TAVREL_HOME`, when set, roots everything (tests
// and demos point it at a temporary folder); otherwise the XDG base folders are used.
//   config:              $XDG_CONFIG_HOME/tavrel            (user-defaults suites)
//   applicationSupport:  $XDG_DATA_HOME/tavrel              (logs, caches)
//   keychain:            $XDG_DATA_HOME/tavrel/keychain     (secret items, 0700)
//   state:               $XDG_STATE_HOME/tavrel, else ~/.local/state/tavrel (what must
//                        survive a crash to be undone at the next start)
//   groupContainer:      $XDG_DATA_HOME/tavrel/group.quolm.Tavrel
//   caches:              $XDG_CACHE_HOME/tavrel, else ~/.cache/tavrel (empty when neither
//                        XDG_CACHE_HOME nor HOME is set: there is no cache folder then)
//   temporary:           a private 0700 folder of this user, made on first use; a folder of that
//                        name that is a link, not ours or writable by others is never used
//                        (a numbered sibling is made instead)
// With TAVREL_HOME=H they are H/config/tavrel, H/data/tavrel, ..., H/state/tavrel,
// H/cache/tavrel and H/tmp.
struct StoragePaths {
  static std::filesystem::path config();
  static std::filesystem::path applicationSupport();
  static std::filesystem::path keychain();
  static std::filesystem::path groupContainer(const char* group = "group.quolm.Tavrel");
  static std::filesystem::path caches();
  static std::filesystem::path state();
  static std::filesystem::path temporary();
  // Creates `dir` and its parents with the given mode for new folders; false when impossible.
  static bool ensureDirectory(const std::filesystem::path& dir, unsigned mode = 0700);
};

}  // namespace tavrel
