#include "platform/input/pasteboard.h"

#include <system_error>

namespace tavrel {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of one file URL; none when the line is not one.
std::optional<std::string> filePath(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return std::nullopt;
  }
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = url.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  url.remove_prefix(slash);
  // A query or fragment is not part of a file's path.
  if (url.find_first_of("?#") != std::string_view::npos) return std::nullopt;

  std::string path;
  path.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == '%') {
      if (i + 2 >= url.size()) return std::nullopt;
      const int high = hexValue(url[i + 1]);
      const int low = hexValue(url[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    path.push_back(c);
  }
  return path;
}

}  // namespace

std::vector<std::filesystem::path> fileURLsFromURIList(std::string_view list, std::size_t limit) {
  std::vector<std::filesystem::path> files;
  while (!list.empty() && files.size() < limit) {
    std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto decoded = filePath(line);
    if (!decoded) continue;
    // What is checked is what is sent: the path with its dots resolved.
    const std::filesystem::path path = std::filesystem::path(*decoded).lexically_normal();
    if (!path.is_absolute()) continue;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error) continue;
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status)) continue;
    files.push_back(path);
  }
  return files;
}

}  // namespace tavrel
