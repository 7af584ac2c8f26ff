#include "relauncher/crash_report_finder.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/clock.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerExtension = ".crash";

std::optional<double> modified(const fs::directory_entry& entry) {
  std::error_code error;
  const auto time = entry.last_write_time(error);
  if (error) return std::nullopt;
  const auto system = std::chrono::file_clock::to_sys(time);
  const double unix = std::chrono::duration<double>(system.time_since_epoch()).count();
  return unix - kReferenceDateOffset;
}

}  // namespace

std::string CrashReportError::description() const {
  const std::string what = [&]() -> std::string {
    switch (code) {
      case Code::unreadable:
        return "the file cannot be read";
      case Code::noBody:
        return "it has a header line but no report after it";
      case Code::notJSON:
        return "the report after the header is not JSON";
      case Code::notAnObject:
        return "the report after the header is not a JSON object";
      case Code::noPID:
        return "the report has no \"pid\"";
      case Code::pidNotAnInteger:
        return "the report's \"pid\" is not a process identifier";
    }
    return "unknown";
  }();
  return "crash report " + file + ": " + what;
}

CrashReportFinder::CrashReportFinder(fs::path reportsDirectory, std::string hostName, JournalLookup journal,
                                     Unreadable unreadable)
    : reportsDirectory_(std::move(reportsDirectory)),
      reportPrefix_(std::move(hostName) + "-"),
      journal_(std::move(journal)),
      unreadable_(std::move(unreadable)) {}

std::expected<int, CrashReportError> CrashReportFinder::reportPID(const fs::path& file) {
  const auto fail = [&](CrashReportError::Code code) { return std::unexpected(CrashReportError{code, file.string()}); };
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(CrashReportError::Code::unreadable);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(CrashReportError::Code::unreadable);
  const std::string whole = text.str();
  const auto lineEnd = whole.find('\n');
  if (lineEnd == std::string::npos) return fail(CrashReportError::Code::noBody);
  const auto body =
      nlohmann::json::parse(whole.begin() + static_cast<std::ptrdiff_t>(lineEnd) + 1, whole.end(), nullptr, false);
  if (body.is_discarded()) return fail(CrashReportError::Code::notJSON);
  if (!body.is_object()) return fail(CrashReportError::Code::notAnObject);
  const auto pid = body.find("pid");
  if (pid == body.end()) return fail(CrashReportError::Code::noPID);
  if (pid->is_number_unsigned()) {
    const auto value = pid->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return fail(CrashReportError::Code::pidNotAnInteger);
    }
    return static_cast<int>(value);
  }
  if (pid->is_number_integer()) {
    const auto value = pid->get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
      return fail(CrashReportError::Code::pidNotAnInteger);
    }
    return static_cast<int>(value);
  }
  return fail(CrashReportError::Code::pidNotAnInteger);
}

std::optional<std::string> CrashReportFinder::find(int pid, double since) {
  std::error_code error;
  for (fs::directory_iterator it(reportsDirectory_, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // Cheapest first: the name, the extension, the date; only then is the file read.
    if (!name.starts_with(reportPrefix_) || path.extension() != kMarkerExtension) continue;
    const auto date = modified(*it);
    if (!date || *date < since) continue;
    const auto reported = reportPID(path);
    if (!reported) {
      if (unreadable_ && toldUnreadable_.insert(path.string()).second) unreadable_(reported.error());
      continue;
    }
    if (*reported == pid) return path.string();
  }
  if (journal_) return journal_(pid, since);
  return std::nullopt;
}

}  // namespace tavrel
