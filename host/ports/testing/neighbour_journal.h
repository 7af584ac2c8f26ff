#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

// What the neighbour fakes were asked to do, in order, as "service.operation args" entries.
// Shared by every fake of one bench; safe from any thread.
class NeighbourJournal {
 public:
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Entries that start with `prefix`.
  std::vector<std::string> matching(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) {
      if (entry.starts_with(prefix)) out.push_back(entry);
    }
    return out;
  }
  std::size_t count(std::string_view prefix) const { return matching(prefix).size(); }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace tavrel::testing
