#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/logstore/log_store.h"

namespace tavrel {

// An in-memory log store for tests: entries in store order (by date, then in the order added),
// and a switch that makes it fail as a store that cannot be opened does.
class FakeLogStore final : public LogStore {
 public:
  void add(LogStoreEntry entry);
  // A log message of another subsystem, the common case.
  void addSystem(double date, std::string message, std::uint64_t thread = 1, std::string subsystem = "com.example.kit");
  void setFailure(std::optional<LogStoreError> failure);
  // Number of passes made so far (failed ones included).
  int passes() const;

  std::expected<void, LogStoreError> enumerate(double from,
                                               const std::function<void(const LogStoreEntry&)>& visit) override;

 private:
  mutable std::mutex mutex_;
  std::vector<LogStoreEntry> entries_;
  std::optional<LogStoreError> failure_;
  int passes_ = 0;
};

}  // namespace tavrel
