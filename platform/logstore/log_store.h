#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace tavrel {

// One entry of the host process's own log in the system's log store.
struct LogStoreEntry {
  double date = 0;             // seconds since 2001-01-01 UTC
  bool isLogMessage = true;    // false for entries that are not log messages (activities, markers)
  std::string subsystem;       // the logging subsystem of a log message; empty otherwise
  std::uint64_t thread = 0;    // the logging thread, 0 when the entry has none
  std::string message;
  bool operator==(const LogStoreEntry&) const = default;
};

struct LogStoreError {
  enum class Code {
    unavailable,  // no store this process may read (none on the machine, or no permission)
    unreadable,   // the store opened but could not be positioned or enumerated
  };
  Code code = Code::unavailable;
  std::string detail;
  std::string description() const;
  bool operator==(const LogStoreError&) const = default;
};

// The system's log store, scoped to the current process. Safe from any thread; each call is one
// independent pass.
class LogStore {
 public:
  virtual ~LogStore() = default;

  // Calls `visit` for every entry of this process from the store's position for `from` (the
  // first entry at or after it) to the store's end, in store order.
  virtual std::expected<void, LogStoreError> enumerate(double from,
                                                       const std::function<void(const LogStoreEntry&)>& visit) = 0;

  // The platform's store: the systemd journal on Linux.
  static LogStore& standard();
};

}  // namespace tavrel
