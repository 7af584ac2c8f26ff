#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace tavrel {

// Why one crash report file could not be read.
struct CrashReportError {
  enum class Code {
    unreadable,       // the file could not be read
    noBody,           // no line feed: the header has no body after it
    notJSON,          // the body is not JSON
    notAnObject,      // the body's top level is not an object
    noPID,            // it has no "pid" member
    pidNotAnInteger,  // "pid" is not a whole number that fits a process identifier
  };
  Code code = Code::unreadable;
  std::string file;
  std::string description() const;
  bool operator==(const CrashReportError&) const = default;
};

// Whether a crash report exists about one ended process of the host. Two places keep them:
// the crash markers the host writes from its fatal-signal handler (a folder of files named
// "<hostName>-<pid>-<seconds>.crash": a header line, then a JSON object whose "pid" names the
// process), and, where the machine runs systemd-coredump, the journal's record of the dump.
class CrashReportFinder {
 public:
  // The journal's record of a dump of `pid` made at or after `since`, as a text that names it.
  using JournalLookup = std::function<std::optional<std::string>(int pid, double since)>;
  // Called once per file that fits by name and date but cannot be read.
  using Unreadable = std::function<void(const CrashReportError&)>;

  CrashReportFinder(std::filesystem::path reportsDirectory, std::string hostName, JournalLookup journal = {},
                    Unreadable unreadable = {});

  // The report about `pid` modified at or after `since` (wall seconds since 2001): the marker's
  // path, else the journal's record; none when neither exists now. A missing folder is no report.
  std::optional<std::string> find(int pid, double since);

  // The "pid" of one marker file.
  static std::expected<int, CrashReportError> reportPID(const std::filesystem::path& file);

  const std::filesystem::path& reportsDirectory() const { return reportsDirectory_; }

 private:
  std::filesystem::path reportsDirectory_;
  std::string reportPrefix_;
  JournalLookup journal_;
  Unreadable unreadable_;
  std::set<std::string> toldUnreadable_;
};

}  // namespace tavrel
