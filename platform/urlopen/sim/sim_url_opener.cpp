#include "platform/urlopen/sim/sim_url_opener.h"

namespace tavrel {

std::expected<void, UrlOpenError> SimUrlOpener::open(const std::string& url) {
  if (!isWellFormed(url)) return std::unexpected(UrlOpenError::malformed);
  std::lock_guard guard(lock_);
  if (!available_) return std::unexpected(UrlOpenError::unavailable);
  opened_.push_back(url);
  return {};
}

std::vector<std::string> SimUrlOpener::opened() const {
  std::lock_guard guard(lock_);
  return opened_;
}

void SimUrlOpener::setAvailable(bool available) {
  std::lock_guard guard(lock_);
  available_ = available;
}

}  // namespace tavrel
