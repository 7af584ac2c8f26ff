#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/urlopen/url_opener.h"

namespace tavrel {

// Records the URLs it was asked to open, in order; refuses malformed ones as the real opener
// does, and every URL while `available` is false.
class SimUrlOpener final : public UrlOpener {
 public:
  std::expected<void, UrlOpenError> open(const std::string& url) override;
  std::vector<std::string> opened() const;
  void setAvailable(bool available);

 private:
  mutable std::mutex lock_;
  std::vector<std::string> opened_;
  bool available_ = true;
};

}  // namespace tavrel
