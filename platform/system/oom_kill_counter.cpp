#include "platform/system/oom_kill_counter.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace tavrel {

namespace {

constexpr std::string_view kOomKillKey = "oom_kill";

std::optional<std::string> readCounterFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool holdsOomKillCount(const std::filesystem::path& file) {
  const auto text = readCounterFile(file);
  return text && OomKillCounter::countIn(*text, kOomKillKey).has_value();
}

// The cgroup files that may count the process's out-of-memory kills, nearest first.
std::vector<std::filesystem::path> oomKillCountFiles(int pid, const OomKillCounter::Roots& roots) {
  std::vector<std::filesystem::path> candidates;
  const auto membership = readCounterFile(roots.proc / std::to_string(pid) / "cgroup");
  if (!membership) return candidates;
  std::istringstream lines(*membership);
  for (std::string line; std::getline(lines, line);) {
    // "ID:CONTROLLERS:PATH"; the unified hierarchy has ID 0 and no controllers.
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string::npos) continue;
    const std::filesystem::path relative = std::filesystem::path(path).relative_path();
    if (controllers.empty()) {
      candidates.push_back(roots.cgroup / relative / "memory.events");
      candidates.push_back(roots.cgroup / "unified" / relative / "memory.events");
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "memory") candidates.insert(candidates.begin(), roots.cgroup / "memory" / relative / "memory.oom_control");
    }
  }
  return candidates;
}

}  // namespace

OomKillCounter OomKillCounter::forProcess(int pid) { return forProcess(pid, Roots{}); }

OomKillCounter OomKillCounter::forProcess(int pid, const Roots& roots) {
  for (const auto& candidate : oomKillCountFiles(pid, roots)) {
    if (holdsOomKillCount(candidate)) return OomKillCounter(candidate);
  }
  return OomKillCounter(roots.proc / "vmstat");
}

std::optional<std::uint64_t> OomKillCounter::read() const {
  const auto text = readCounterFile(file_);
  return text ? countIn(*text, kOomKillKey) : std::nullopt;
}

std::optional<std::uint64_t> OomKillCounter::countIn(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
    line.remove_prefix(key.size() + 1);
    std::uint64_t value = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error == std::errc() && rest == line.data() + line.size()) return value;
  }
  return std::nullopt;
}

}  // namespace tavrel
