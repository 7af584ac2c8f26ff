#include "platform/reveal/sim/sim_file_revealer.h"

namespace tavrel {

std::expected<void, RevealError> SimFileRevealer::reveal(const std::vector<std::filesystem::path>& files) {
  std::lock_guard guard(lock_);
  if (files.empty()) return {};
  if (!available_) return std::unexpected(RevealError::unavailable);
  revealed_.push_back(files);
  return {};
}

std::vector<std::vector<std::filesystem::path>> SimFileRevealer::revealed() const {
  std::lock_guard guard(lock_);
  return revealed_;
}

void SimFileRevealer::setAvailable(bool available) {
  std::lock_guard guard(lock_);
  available_ = available;
}

}  // namespace tavrel
