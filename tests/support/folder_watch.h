#pragma once

#include <chrono>
#include <filesystem>

namespace tavrel::testing {

// Waits for what other processes write into a folder: each time a file in it is made, written or
// closed, the condition is asked again. No polling: between changes the wait blocks on the
// kernel's notice; the deadline only bounds a wait that fails.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The first value `find` answers (a true bool or a filled optional), or its empty value once
  // the deadline passed.
  template <class F>
  auto until(F find, std::chrono::milliseconds deadline) const -> decltype(find()) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      if (auto found = find()) return found;
      if (!awaitChange(end)) return find();
    }
  }

 private:
  // False once the deadline passed with no change.
  bool awaitChange(std::chrono::steady_clock::time_point end) const;

  int notices_ = -1;
};

}  // namespace tavrel::testing
