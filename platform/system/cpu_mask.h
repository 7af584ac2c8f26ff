#pragma once

#include <vector>

namespace tavrel {

// The cores a program was given (taskset, systemd's CPUAffinity=), and keeping libraries'
// threads on them. Read from the calling thread, whose mask is the process's: none of our own
// threads changes its mask.
struct CpuMask {
  // The cores the calling thread may run on; at least 1.
  static int usableCores();
  // Their numbers, ascending; empty only when the mask cannot be read.
  static std::vector<int> cores();
  // True when that mask leaves out some of the machine's online cores.
  static bool leavesOutCores();
  // Brings back within the calling thread's mask every thread of this process whose mask
  // reaches beyond it, and answers how many were moved. Some libraries (x265's thread pool)
  // move their workers onto every core of a NUMA node when they start, whatever the process
  // was given.
  static int confineThreadsToCaller();

  CpuMask() = delete;
};

}  // namespace tavrel
