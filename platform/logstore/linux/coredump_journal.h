#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/logstore/log_store.h"

namespace tavrel {

// A core dump that systemd-coredump recorded in the journal.
struct CoredumpRecord {
  int pid = 0;
  int signal = 0;
  std::string executable;  // COREDUMP_EXE
  std::string storedAs;    // COREDUMP_FILENAME, empty when the dump itself was not kept
  double date = 0;         // seconds since 2001-01-01 UTC
  bool operator==(const CoredumpRecord&) const = default;
};

// Looks for systemd-coredump's entries (message id fc2e22bc6ee647b6b90729ab34a250b1) in the
// journals this user may read: the user's own journal holds the dumps of the user's programs.
class CoredumpJournal {
 public:
  // `directory` reads the journal files of one folder instead of the system's.
  explicit CoredumpJournal(std::optional<std::filesystem::path> directory = std::nullopt)
      : directory_(std::move(directory)) {}

  // The dump of process `pid` recorded at or after `since`; none when there is none (yet).
  std::expected<std::optional<CoredumpRecord>, LogStoreError> find(int pid, double since) const;

 private:
  std::optional<std::filesystem::path> directory_;
};

}  // namespace tavrel
