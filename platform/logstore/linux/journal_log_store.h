#pragma once

#include <filesystem>
#include <optional>

#include "platform/logstore/log_store.h"

namespace tavrel {

// The systemd journal as the log store: the entries whose _PID is this process's. Lines that
// the host logged itself carry a "[<subsystem>:<category>] " prefix (the log sink writes them
// that way); that prefix becomes the entry's subsystem and is cut from the message. Other
// entries take their syslog identifier as subsystem and their TID field, when present, as thread.
//
// Unavailable when the journal cannot be opened or holds no file this user may read.
class JournalLogStore final : public LogStore {
 public:
  // `directory` reads the journal files of one folder instead of the system's; `pid` another
  // process's entries instead of this one's.
  explicit JournalLogStore(std::optional<std::filesystem::path> directory = std::nullopt,
                           std::optional<int> pid = std::nullopt);

  std::expected<void, LogStoreError> enumerate(double from,
                                               const std::function<void(const LogStoreEntry&)>& visit) override;

  // Splits a host line's "[subsystem:category] " prefix off; nullopt when there is none.
  struct Tagged {
    std::string subsystem;
    std::string message;
  };
  static std::optional<Tagged> splitTag(std::string_view message);

 private:
  std::optional<std::filesystem::path> directory_;
  std::optional<int> pid_;
};

}  // namespace tavrel
