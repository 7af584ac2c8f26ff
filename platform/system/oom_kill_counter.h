#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// How many processes the kernel's out-of-memory killer has ended where one process lives: in its
// cgroup when the kernel counts there (memory.events on cgroup v2, memory.oom_control on the v1
// memory controller), else in the whole system (/proc/vmstat). A kill by the kernel and a kill
// by a person look the same in a process's exit status (SIGKILL); this count tells them apart:
// it moves only for the kernel's.
class OomKillCounter {
 public:
  // Where the files are read: /proc and /sys/fs/cgroup, or a test's stand-ins.
  struct Roots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path cgroup = "/sys/fs/cgroup";
  };

  // The count covering process `pid`, chosen while it runs (its cgroup is read from /proc).
  static OomKillCounter forProcess(int pid);
  static OomKillCounter forProcess(int pid, const Roots& roots);

  // The count now; none when its file cannot be read.
  std::optional<std::uint64_t> read() const;
  // The file read, for a log line.
  const std::filesystem::path& file() const { return file_; }

  // The value of the line "KEY VALUE" in a kernel counter file; none without such a line.
  static std::optional<std::uint64_t> countIn(std::string_view text, std::string_view key);

 private:
  explicit OomKillCounter(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;
};

}  // namespace tavrel
