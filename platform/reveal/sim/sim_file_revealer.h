#pragma once

#include <mutex>
#include <vector>

#include "platform/reveal/file_revealer.h"

namespace tavrel {

// Records each list of files it was asked to show, in order; fails every call while
// `available` is false.
class SimFileRevealer final : public FileRevealer {
 public:
  std::expected<void, RevealError> reveal(const std::vector<std::filesystem::path>& files) override;
  std::vector<std::vector<std::filesystem::path>> revealed() const;
  void setAvailable(bool available);

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<std::filesystem::path>> revealed_;
  bool available_ = true;
};

}  // namespace tavrel
