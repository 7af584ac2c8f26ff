#include "platform/system/cpu_mask.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavrel {
namespace {

bool callerMask(cpu_set_t& mask) {
  CPU_ZERO(&mask);
  return sched_getaffinity(0, sizeof mask, &mask) == 0;
}

}  // namespace

int CpuMask::usableCores() {
  cpu_set_t mask;
  if (!callerMask(mask)) return 1;
  return std::max(CPU_COUNT(&mask), 1);
}

std::vector<int> CpuMask::cores() {
  std::vector<int> numbers;
  cpu_set_t mask;
  if (!callerMask(mask)) return numbers;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) numbers.push_back(cpu);
  }
  return numbers;
}

bool CpuMask::leavesOutCores() {
  cpu_set_t mask;
  if (!callerMask(mask)) return false;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 && CPU_COUNT(&mask) < online;
}

int CpuMask::confineThreadsToCaller() {
  cpu_set_t allowed;
  if (!callerMask(allowed)) return 0;
  int moved = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string name = entry.path().filename().string();
    pid_t thread = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), thread).ec != std::errc() || thread <= 0) continue;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // A thread that ended meanwhile answers with an error and is passed over.
    if (sched_getaffinity(thread, sizeof mask, &mask) != 0) continue;
    cpu_set_t within;
    CPU_AND(&within, &mask, &allowed);
    if (CPU_EQUAL(&within, &mask)) continue;
    if (sched_setaffinity(thread, sizeof allowed, &allowed) == 0) ++moved;
  }
  return moved;
}

}  // namespace tavrel
