#include "platform/urlopen/url_opener.h"

namespace tavrel {

std::string_view describe(UrlOpenError error) {
  switch (error) {
    case UrlOpenError::malformed:
      return "the address is not a well-formed URL";
    case UrlOpenError::unavailable:
      return "the desktop's URL opener could not be started";
  }
  return "unknown";
}

bool UrlOpener::isWellFormed(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) return false;
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (!isAlpha(url[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace tavrel
