#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

class UrlOpener;

// Why no file manager window came up.
enum class RevealError : std::uint8_t {
  unavailable,  // neither the desktop's file manager nor the URL opener could show the files
};

std::string_view describe(RevealError error);

// Shows files selected in the desktop's file manager.
class FileRevealer {
 public:
  virtual ~FileRevealer() = default;
  // Blocks for at most a bus call and an opener's start: never on the main actor. An empty
  // list shows nothing and succeeds.
  virtual std::expected<void, RevealError> reveal(const std::vector<std::filesystem::path>& files) = 0;

  // "file://" and the absolute path with every byte but the unreserved ones and "/"
  // percent-encoded, so that no character of a name can end or extend the URI.
  static std::string fileURI(const std::filesystem::path& file);
};

enum class FileRevealerKind : std::uint8_t { simulated, real };
// The real one asks the session bus's file manager and falls back to `opener` with the folder.
std::shared_ptr<FileRevealer> makeFileRevealer(FileRevealerKind kind, std::shared_ptr<UrlOpener> opener);

}  // namespace tavrel
