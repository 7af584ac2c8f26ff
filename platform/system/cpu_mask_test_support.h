#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <string>

namespace tavrel::testing {

inline cpu_set_t cpuMaskOf(pid_t thread) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(sched_getaffinity(thread, sizeof mask, &mask), 0);
  return mask;
}

// Narrows the calling thread to the first of its cores, as taskset would narrow a program,
// and puts every thread of the process back on the original mask when it goes.
class NarrowedCpuMask {
 public:
  NarrowedCpuMask() : original_(cpuMaskOf(0)) {
    CPU_ZERO(&narrow_);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &original_)) {
        CPU_SET(cpu, &narrow_);
        break;
      }
    }
  }
  ~NarrowedCpuMask() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      sched_setaffinity(std::stoi(entry.path().filename().string()), sizeof original_, &original_);
    }
  }
  NarrowedCpuMask(const NarrowedCpuMask&) = delete;
  NarrowedCpuMask& operator=(const NarrowedCpuMask&) = delete;

  // Narrowing means something only where there are two cores to choose from.
  bool possible() const { return CPU_COUNT(&original_) >= 2; }
  void apply() { ASSERT_EQ(sched_setaffinity(0, sizeof narrow_, &narrow_), 0); }
  const cpu_set_t& narrow() const { return narrow_; }

  // How many threads of the process may run outside the narrowed mask.
  int threadsOutside() const {
    int outside = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      cpu_set_t mask = cpuMaskOf(std::stoi(entry.path().filename().string()));
      cpu_set_t within;
      CPU_AND(&within, &mask, &narrow_);
      if (!CPU_EQUAL(&within, &mask)) ++outside;
    }
    return outside;
  }

 private:
  cpu_set_t original_;
  cpu_set_t narrow_;
};

}  // namespace tavrel::testing
