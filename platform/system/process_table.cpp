#include "platform/system/process_table.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/clock.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The machine's boot time in Unix seconds ("btime" of /proc/stat).
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    in.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

struct StatFields {
  char state = '?';
  unsigned long long startTicks = 0;
};

// /proc/PID/stat: the name in parentheses may hold anything, so the fields are read after the
// last ')'; state is field 3 and starttime field 22.
std::optional<StatFields> readStat(const fs::path& dir) {
  const auto text = readWhole(dir / "stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  StatFields out;
  fields >> out.state;
  std::string skipped;
  for (int field = 4; field < 22 && fields; ++field) fields >> skipped;
  fields >> out.startTicks;
  if (!fields) return std::nullopt;
  return out;
}

std::optional<ProcessEntry> readEntry(int pid, const std::string* programName) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  struct stat owner {};
  if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return std::nullopt;
  std::error_code error;
  const fs::path executable = fs::read_symlink(dir / "exe", error);
  if (error) return std::nullopt;
  std::string file = executable.string();
  // A program file replaced while it runs (a rebuild) reads "PATH (deleted)".
  if (file.ends_with(" (deleted)")) file.resize(file.size() - 10);
  if (programName && fs::path(file).filename() != *programName) return std::nullopt;
  const auto stat = readStat(dir);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.executable = std::move(file);
  entry.arguments = splitNul(readWhole(dir / "cmdline").value_or(""));
  // A process in the middle of exec has its new memory but not yet its argument and
  // environment block: both read empty for a moment. It cannot be started again from that.
  if (entry.arguments.empty()) return std::nullopt;
  entry.environment = splitNul(readWhole(dir / "environ").value_or(""));
  entry.directory = fs::read_symlink(dir / "cwd", error).string();
  if (error) entry.directory.clear();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (const auto boot = bootTime(); boot && ticks > 0) {
    entry.launched = *boot + static_cast<double>(stat->startTicks) / static_cast<double>(ticks) - kReferenceDateOffset;
  }
  return entry;
}

}  // namespace

std::vector<ProcessEntry> ProcessTable::withProgramName(const std::string& programName) {
  std::vector<int> pids;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    int pid = 0;
    const auto [rest, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failure == std::errc() && rest == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessEntry> out;
  for (int pid : pids) {
    if (auto entry = readEntry(pid, &programName)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<ProcessEntry> ProcessTable::entry(int pid) { return readEntry(pid, nullptr); }

bool ProcessTable::terminate(int pid) { return pid > 0 && entry(pid) && ::kill(pid, SIGTERM) == 0; }

std::optional<std::string> ProcessTable::variable(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& item : environment) {
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=') {
      return item.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace tavrel
