#include "core/logging/session_log_folders.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/logging/log_date_format.h"
#include "core/logging/safe_file_component.h"
#include "platform/storage/storage_file.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRunPrefix = "TavrelRun-";
constexpr std::string_view kSessionPrefix = "TavrelSession-";
constexpr std::string_view kRunEnded = "—— run ended";
constexpr std::size_t kStampLength = 19;

std::optional<fs::path> made(const fs::path& dir) {
  if (!StoragePaths::ensureDirectory(dir, 0700)) return std::nullopt;
  return dir;
}

// Only an extension of exactly "log" counts: "x.LOG" and "x.log.bak" do not.
bool named(std::string_view fileName, std::string_view prefix, std::string_view fileTag) {
  const fs::path path{std::string(fileName)};
  if (path.extension() != ".log") return false;
  const std::string wanted = std::string(prefix) + std::string(fileTag) + "-";
  return fileName.starts_with(wanted);
}

}  // namespace

SessionLogFolders::SessionLogFolders(fs::path applicationSupport) : applicationSupport_(std::move(applicationSupport)) {}

SessionLogFolders SessionLogFolders::standard() { return SessionLogFolders(StoragePaths::applicationSupport()); }

std::optional<fs::path> SessionLogFolders::sessionLogsDirectory() const {
  if (applicationSupport_.empty()) return std::nullopt;
  auto dir = made(applicationSupport_ / "Tavrel" / "SessionLogs");
  if (dir) {
    (void)StorageFile::setExtendedAttribute(*dir, "user.xdg.robots.backup", "false");
  }
  return dir;
}

std::optional<fs::path> SessionLogFolders::subdirectory(std::string_view name) const {
  const auto root = sessionLogsDirectory();
  if (!root) return std::nullopt;
  return made(*root / std::string(name));
}

std::optional<fs::path> SessionLogFolders::clientLogsDirectory(std::string_view deviceLabel) const {
  const auto root = sessionLogsDirectory();
  if (!root) return std::nullopt;
  return made(*root / "Clients" / safeFileComponent(deviceLabel));
}

std::optional<fs::path> SessionLogFolders::stallReportsDirectory() const { return subdirectory("Stalls"); }

std::vector<fs::path> SessionLogFolders::sessionLogFiles(std::string_view fileTag) const {
  const auto root = sessionLogsDirectory();
  if (!root) return {};
  struct Entry {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Entry> entries;
  std::error_code error;
  for (fs::directory_iterator it(*root, error), end; !error && it != end; it.increment(error)) {
    if (!isSessionLog(it->path().filename().string(), fileTag)) continue;
    std::error_code timeError;
    auto modified = it->last_write_time(timeError);
    entries.push_back({it->path(), timeError ? fs::file_time_type::min() : modified});
  }
  if (error) return {};
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  std::vector<fs::path> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry.path));
  return out;
}

void SessionLogFolders::pruneSessionLogs(std::string_view fileTag) const {
  const auto files = sessionLogFiles(fileTag);
  for (std::size_t i = keptSessionLogs; i < files.size(); ++i) {
    std::error_code ignored;
    fs::remove(files[i], ignored);
  }
}

std::vector<fs::path> SessionLogFolders::runLogFiles(std::string_view fileTag, const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (isRunLog(it->path().filename().string(), fileTag)) out.push_back(it->path());
  }
  if (error) return {};
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

bool SessionLogFolders::endedCleanly(const fs::path& runLog) {
  const auto file = StorageFile::openForReading(runLog);
  if (!file) return true;
  const auto info = file->info();
  if (!info || info->size == 0) return true;
  const auto size = static_cast<std::int64_t>(info->size);
  const std::int64_t from = size > 512 ? size - 512 : 0;
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const auto n = file->readAt(from + static_cast<std::int64_t>(got), std::span(tail.data() + got, tail.size() - got));
    if (!n) {
      got = 0;  // a failed read counts as nothing read
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  tail.resize(got);
  // The marker is plain bytes, so a cut multibyte character at the window's start cannot hide it.
  return tail.find(kRunEnded) != std::string::npos;
}

std::string SessionLogFolders::runLogFileName(std::string_view fileTag, double opened,
                                              std::optional<int> segmentNumber) {
  std::string name = std::string(kRunPrefix) + std::string(fileTag) + "-" + LogDateFormat::fileStamp(opened);
  if (segmentNumber) name += "-" + std::to_string(*segmentNumber);
  return name + ".log";
}

std::string SessionLogFolders::sessionLogFileName(std::string_view fileTag, std::string_view deviceLabel,
                                                  double started) {
  return std::string(kSessionPrefix) + std::string(fileTag) + "-" + safeFileComponent(deviceLabel) + "-" +
         LogDateFormat::fileStamp(started) + ".log";
}

bool SessionLogFolders::isRunLog(std::string_view fileName, std::string_view fileTag) {
  return named(fileName, kRunPrefix, fileTag);
}

bool SessionLogFolders::isSessionLog(std::string_view fileName, std::string_view fileTag) {
  return named(fileName, kSessionPrefix, fileTag);
}

std::optional<double> SessionLogFolders::startDate(std::string_view fileName) {
  const std::string stem = fs::path(std::string(fileName)).replace_extension().string();
  if (stem.size() < kStampLength) return std::nullopt;
  return LogDateFormat::parseFileStamp(std::string_view(stem).substr(stem.size() - kStampLength));
}

}  // namespace tavrel
