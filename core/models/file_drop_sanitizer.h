#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

// Turns a file name that came from elsewhere (a peer's offer, a dropped item's suggested
// name) into one safe leaf name for the local file system. Files from peers land on disk under
// these names, so the result is never empty, never hidden, never "." or "..", and holds no
// "/", backslash, ":", NUL or other control or format character. It is valid UTF-8 of at most
// `maxUTF8Bytes` bytes; a longer name keeps a short extension and loses the end of its stem,
// cut between user-perceived characters.
struct FileDropSanitizer {
  static constexpr std::int64_t maxUTF8Bytes = 255;
  // An extension survives shortening only when it is 1 to this many bytes long.
  static constexpr std::size_t maxKeptExtensionBytes = 32;
  static constexpr std::string_view untitled = "Untitled";

  static std::string sanitize(std::string_view name);

  FileDropSanitizer() = delete;
};

}  // namespace tavrel
