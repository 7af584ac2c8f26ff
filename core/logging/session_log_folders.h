#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The session logs' layout on disk, shared by the session log recorder, the diagnostic export
// and the support attachments:
//
//   (Application Support)/Tavrel/SessionLogs        session logs of every file tag
//   (Application Support)/Tavrel/SessionLogs/Runs   run logs
//   .../SessionLogs/Clients/<safe device label>     per-device copies
//   .../SessionLogs/Stalls                          the stall watchdog's reports
//
// Folders are made on first request (0700, with their parents) and answer nullopt when they
// cannot be had; listings that fail are empty and deletions that fail are ignored, because
// housekeeping must degrade rather than fail. Everything here touches only the file system, keeps
// no state and may run on any thread.
//
// The Application Support root is injected; `standard()` uses the user's
// (`StoragePaths::applicationSupport()`, itself rooted by TAVREL_HOME when set).
class SessionLogFolders {
 public:
  static constexpr std::size_t keptSessionLogs = 5;

  explicit SessionLogFolders(std::filesystem::path applicationSupport);
  static SessionLogFolders standard();

  const std::filesystem::path& applicationSupport() const { return applicationSupport_; }

  // Tavrel/SessionLogs, made and marked as not to be backed up (the freedesktop
  // "user.xdg.robots.backup" attribute; a failure to set it is ignored).
  std::optional<std::filesystem::path> sessionLogsDirectory() const;
  // A folder inside SessionLogs ("Runs", "Stalls", ...), made.
  std::optional<std::filesystem::path> subdirectory(std::string_view name) const;
  // SessionLogs/Clients/ + safeFileComponent(device label), made.
  std::optional<std::filesystem::path> clientLogsDirectory(std::string_view deviceLabel) const;
  std::optional<std::filesystem::path> stallReportsDirectory() const;

  // The session logs of a file tag in SessionLogs, most recently modified first (a file whose
  // time cannot be read counts as the oldest).
  std::vector<std::filesystem::path> sessionLogFiles(std::string_view fileTag) const;
  // Deletes all but the `keptSessionLogs` most recently modified session logs of the tag.
  // Only by count, never by age; other tags and other files are never touched.
  void pruneSessionLogs(std::string_view fileTag) const;

  // The run logs of a file tag in `folder`, ascending by file name (the oldest first, since
  // the names differ only in their stamps).
  static std::vector<std::filesystem::path> runLogFiles(std::string_view fileTag,
                                                        const std::filesystem::path& folder);
  // Whether a run log's last 512 bytes hold the "—— run ended" line. A file that cannot be
  // opened or is empty counts as ended cleanly (there is nothing to report); one whose end
  // cannot be read does not.
  static bool endedCleanly(const std::filesystem::path& runLog);

  // "TavrelRun-<tag>-<stamp>.log", or "TavrelRun-<tag>-<stamp>-<segment>.log" when a segment
  // number is given (for a second segment opened within the same second).
  static std::string runLogFileName(std::string_view fileTag, double opened,
                                    std::optional<int> segmentNumber = std::nullopt);
  // "TavrelSession-<tag>-<safe device label>-<stamp>.log".
  static std::string sessionLogFileName(std::string_view fileTag, std::string_view deviceLabel, double started);
  static bool isRunLog(std::string_view fileName, std::string_view fileTag);
  static bool isSessionLog(std::string_view fileName, std::string_view fileTag);

  // The local date in a log file name's stamp: the last 19 characters before the extension.
  static std::optional<double> startDate(std::string_view fileName);

 private:
  std::filesystem::path applicationSupport_;
};

}  // namespace tavrel
