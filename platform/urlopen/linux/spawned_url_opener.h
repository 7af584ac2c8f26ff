#pragma once

#include <string>

#include "platform/urlopen/url_opener.h"

namespace tavrel {

// Starts the desktop's opener program (xdg-open unless told otherwise) with the URL as its one
// argument: a fixed argument vector, no shell, standard input from /dev/null. The child is
// reaped in the background.
class SpawnedUrlOpener final : public UrlOpener {
 public:
  struct Options {
    // Looked up on PATH when it has no slash.
    std::string program = "xdg-open";
    // Waits for the program to end before answering (tests; the host never waits).
    bool waitForExit = false;
  };

  SpawnedUrlOpener() = default;
  explicit SpawnedUrlOpener(Options options) : options_(std::move(options)) {}
  std::expected<void, UrlOpenError> open(const std::string& url) override;

 private:
  Options options_;
};

}  // namespace tavrel
