#include "platform/logstore/sim/fake_log_store.h"

#include <algorithm>

namespace tavrel {

void FakeLogStore::add(LogStoreEntry entry) {
  std::lock_guard guard(mutex_);
  const auto at = std::upper_bound(entries_.begin(), entries_.end(), entry.date,
                                   [](double date, const LogStoreEntry& e) { return date < e.date; });
  entries_.insert(at, std::move(entry));
}

void FakeLogStore::addSystem(double date, std::string message, std::uint64_t thread, std::string subsystem) {
  add(LogStoreEntry{date, true, std::move(subsystem), thread, std::move(message)});
}

void FakeLogStore::setFailure(std::optional<LogStoreError> failure) {
  std::lock_guard guard(mutex_);
  failure_ = std::move(failure);
}

int FakeLogStore::passes() const {
  std::lock_guard guard(mutex_);
  return passes_;
}

std::expected<void, LogStoreError> FakeLogStore::enumerate(double from,
                                                           const std::function<void(const LogStoreEntry&)>& visit) {
  std::vector<LogStoreEntry> entries;
  {
    std::lock_guard guard(mutex_);
    ++passes_;
    if (failure_) return std::unexpected(*failure_);
    const auto first = std::lower_bound(entries_.begin(), entries_.end(), from,
                                        [](const LogStoreEntry& e, double date) { return e.date < date; });
    entries.assign(first, entries_.end());
  }
  for (const auto& entry : entries) visit(entry);
  return {};
}

}  // namespace tavrel
