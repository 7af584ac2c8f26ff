#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/storage/storage_error.h"

namespace tavrel {

// Where files that arrive from elsewhere land, and the steps that put them there without a
// half-written file ever showing under its final name and without overwriting anything.
//
// A file arrives into a hidden temporary beside its destination (same folder, so the same file
// system); once whole and synced it is placed under its final name in one step that fails with
// `duplicate` when something already has that name (renameat2 with RENAME_NOREPLACE, or, where
// the file system has no such rename, a hard link and the temporary's removal). The folder is
// synced afterwards so the new entry survives a crash.
//
// File work only, no state: any thread may call these.
struct FileLanding {
  // The user's download folder as the XDG user-dirs configuration names it:
  // XDG_DOWNLOAD_DIR in $XDG_CONFIG_HOME/user-dirs.dirs (~/.config/user-dirs.dirs), else
  // ~/Downloads. With TAVREL_HOME=H (tests, demos) the configuration is read from
  // H/config/user-dirs.dirs, $HOME in it stands for H, and the fallback is H/Downloads. The
  // folder is made (0755) when missing and `make` is set; none when it cannot be had.
  static std::optional<std::filesystem::path> downloadsFolder(bool make = true);

  // The XDG_DOWNLOAD_DIR of a user-dirs.dirs text: "$HOME/..." (with `home` put in) or an
  // absolute path, in double quotes; none when the text names no usable folder. A value of
  // "$HOME" or "$HOME/" alone means the feature is off and answers `home`.
  static std::optional<std::filesystem::path> parseDownloadDir(std::string_view userDirs,
                                                               const std::filesystem::path& home);

  // Bytes an unprivileged user may still write on the volume that holds `folder`; none when the
  // system cannot say.
  static std::optional<std::uint64_t> availableBytes(const std::filesystem::path& folder);

  // Puts the file at `from` under the name `to` (the same folder's file system) in one step,
  // only when nothing exists at `to`: `duplicate` otherwise, and then `from` stays. The folder
  // of `to` is synced after the move.
  static std::expected<void, StorageError> placeWithoutReplacing(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to);
  // Puts the file at `from` under the name `to`, replacing what is there in one step.
  static std::expected<void, StorageError> placeReplacing(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);
  // Removes the file; a missing file is no failure.
  static std::expected<void, StorageError> remove(const std::filesystem::path& file);
  // Whether anything (a file, a folder, a dangling link) has the name.
  static bool exists(const std::filesystem::path& path);

  FileLanding() = delete;
};

}  // namespace tavrel
