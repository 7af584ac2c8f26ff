#include "tools/tavrel-client/send_paths.h"

#include <fstream>

#include "core/models/file_drop_outbox.h"
#include "core/models/file_drop_sanitizer.h"

namespace tavrel {

std::expected<std::vector<FileSender::Item>, std::string> SendPaths::prepare(
    const std::vector<std::string>& paths, const std::filesystem::path& temporaryFolder) {
  std::vector<FileSender::Item> items;
  const auto cleanUp = [&items] {
    for (const auto& item : items) {
      std::error_code ignored;
      if (item.removeAfter) std::filesystem::remove(item.file, ignored);
    }
  };
  for (const auto& text : paths) {
    const std::filesystem::path path(text);
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) {
      cleanUp();
      return std::unexpected("--send " + text + ": this client cannot read it (no such file or folder)");
    }
    if (error) {
      cleanUp();
      return std::unexpected("--send " + text + ": this client cannot read it (" + error.message() + ")");
    }
    const std::string leaf = path.filename().empty() ? path.parent_path().filename().string() : path.filename().string();
    if (std::filesystem::is_directory(status)) {
      auto archive = FileDropOutbox::zipDirectory(path, temporaryFolder);
      if (!archive) {
        cleanUp();
        return std::unexpected("--send " + text + ": this client cannot read the folder to pack it (" +
                               archive.error().message() + ")");
      }
      items.push_back({*archive, FileDropSanitizer::sanitize(leaf + ".zip"), FileOfferPurpose::userFile,
                       std::nullopt, true});
      continue;
    }
    if (!std::filesystem::is_regular_file(status)) {
      cleanUp();
      return std::unexpected("--send " + text + ": this client sends files and folders, and this is neither");
    }
    if (!std::ifstream(path, std::ios::binary)) {
      cleanUp();
      return std::unexpected("--send " + text + ": this client cannot read it (permission denied)");
    }
    items.push_back({path, FileDropSanitizer::sanitize(leaf), FileOfferPurpose::userFile, std::nullopt, false});
  }
  return items;
}

}  // namespace tavrel
