#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavrel {

// Why a URL was not handed to the desktop.
enum class UrlOpenError {
  malformed,     // not "scheme:rest", or it holds spaces or control characters
  unavailable,   // the desktop's opener could not be started
};

std::string_view describe(UrlOpenError error);

// Hands a URL to the desktop's handler for its scheme (a browser, a mail program, a settings
// panel). The URL is passed as one argument, never through a shell.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Answers once the handler has been started; what it does then is its own business.
  virtual std::expected<void, UrlOpenError> open(const std::string& url) = 0;

  // A scheme of a letter followed by letters, digits, "+", "-" or ".", then ":", then at
  // least one character; no spaces and no control characters anywhere.
  static bool isWellFormed(std::string_view url);
};

}  // namespace tavrel
