#include "platform/reveal/file_revealer.h"

#include "base/percent_encoding.h"

#include "platform/reveal/linux/file_manager_revealer.h"
#include "platform/reveal/sim/sim_file_revealer.h"

namespace tavrel {

std::string_view describe(RevealError error) {
  switch (error) {
    case RevealError::unavailable:
      return "no file manager could show the files";
  }
  return "unknown";
}

std::string FileRevealer::fileURI(const std::filesystem::path& file) {
  const std::string path = file.is_absolute() ? file.string() : std::filesystem::absolute(file).string();
  return "file://" + percentEncoded(path, "/");
}

std::shared_ptr<FileRevealer> makeFileRevealer(FileRevealerKind kind, std::shared_ptr<UrlOpener> opener) {
  if (kind == FileRevealerKind::real) {
    return std::make_shared<FileManagerRevealer>(FileManagerRevealer::Options{.fallback = std::move(opener)});
  }
  return std::make_shared<SimFileRevealer>();
}

}  // namespace tavrel
