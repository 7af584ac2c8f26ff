#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The machine's general clipboard: the paste path writes it, the clipboard watch and the
// file copy read what any program put there.
class Pasteboard {
 public:
  static constexpr std::string_view textType = "text/plain;charset=utf-8";
  static constexpr std::string_view pngType = "image/png";
  static constexpr std::string_view uriListType = "text/uri-list";
  // Set by password managers on what they copy: such content is never sent anywhere.
  static constexpr std::string_view concealedType = "x-kde-passwordManagerHint";
  // A read of another program's content gives up when the program sends nothing for this long
  // (a large content that keeps coming is read whole, up to maxReadBytes).
  // Long enough for a program on a loaded machine to start answering.
  static constexpr double readTimeoutSeconds = 3.0;
  // Content larger than this is not read.
  static constexpr std::size_t maxReadBytes = 16 * 1024 * 1024;

  virtual ~Pasteboard() = default;
  // Grows by one with every change this process makes, and each time another program takes
  // the clipboard over (also when it copies again while it owns it).
  virtual std::int64_t changeCount() = 0;
  virtual void clearContents() = 0;
  virtual bool setString(std::string_view text) = 0;
  virtual bool setData(std::vector<std::uint8_t> data, std::string_view type) = 0;

  // Reads. They may wait up to readTimeoutSeconds for another program: never on a thread that
  // must not block.
  // The clipboard's text, none when it holds no text.
  virtual std::optional<std::string> readString() = 0;
  // The types the clipboard offers now.
  virtual std::vector<std::string> types() = 0;
  // The files the clipboard names (see fileURLsFromURIList).
  virtual std::vector<std::filesystem::path> readFileURLs() = 0;
};

// The files a text/uri-list names, in its order: only file URLs of this machine (no host, or
// "localhost"), percent-decoded, absolute, without NUL, and each an existing regular file or
// folder when read. Anything else, comments and blank lines are skipped; at most `limit` files.
// The list comes from another program, so nothing in it is trusted.
std::vector<std::filesystem::path> fileURLsFromURIList(std::string_view list, std::size_t limit = 1024);

}  // namespace tavrel
