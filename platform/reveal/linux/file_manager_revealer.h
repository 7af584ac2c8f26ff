#pragma once

#include <memory>
#include <string>

#include "platform/reveal/file_revealer.h"

namespace tavrel {

// Asks the desktop's file manager over the session bus to show the files selected
// (org.freedesktop.FileManager1.ShowItems with their file URIs, as Files, Dolphin, Nemo and
// Thunar serve it). With no file manager on the bus, or one that refuses, it opens the folder
// that holds the first file through the URL opener instead.
class FileManagerRevealer final : public FileRevealer {
 public:
  struct Options {
    // The bus to ask; the user's session bus when empty.
    std::string busAddress;
    std::shared_ptr<UrlOpener> fallback;
    double callTimeoutSeconds = 5.0;
  };

  explicit FileManagerRevealer(Options options) : options_(std::move(options)) {}
  std::expected<void, RevealError> reveal(const std::vector<std::filesystem::path>& files) override;

 private:
  bool showItems(const std::vector<std::filesystem::path>& files) const;

  Options options_;
};

}  // namespace tavrel
