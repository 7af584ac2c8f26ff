#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/services/host_stall_watchdog.h"

namespace tavrel {

class Symbolicator;

// The stall watchdog's writer side, on its serial queue: one log line per hand-over and, when
// captures exist, a plain-text report in the Stalls folder naming what every thread was doing,
// then the oldest reports beyond the kept number removed. Reads the slots only while the stall
// that filled them holds them.
class StallReportWriter {
 public:
  struct ThreadRow {
    struct Frame {
      int index = 0;
      std::uintptr_t address = 0;
      bool operator==(const Frame&) const = default;
    };
    ThreadMeta meta;
    std::string name;
    std::string label;
    std::vector<Frame> frames;
    // "main"; else the name and label, whichever are set; "unnamed" with neither.
    std::string title() const;
    bool operator==(const ThreadRow&) const = default;
  };

  StallReportWriter(HostStallWatchdog::Configuration configuration, std::vector<const CaptureSlot*> slots,
                    std::int32_t pid, std::function<std::uint64_t()> uptimeNow, std::function<double()> wallNow);

  void writeReport(const HostStallWatchdog::StallSnapshot& snapshot);

  static std::string stateWord(std::int32_t runState);
  // "title:state@top ← first frame in this program".
  std::string summary(const ThreadRow& row, Symbolicator& symbolicator) const;
  void pruneReports(const std::filesystem::path& folder) const;
  std::vector<ThreadRow> rows(int capture) const;

 private:
  std::string logLine(const HostStallWatchdog::StallSnapshot& snapshot, const std::vector<std::vector<ThreadRow>>& captures,
                      const std::string& stopClock, const std::string& fileName, Symbolicator& symbolicator) const;
  std::string reportText(const HostStallWatchdog::StallSnapshot& snapshot,
                         const std::vector<std::vector<ThreadRow>>& captures, double stopDate, double endDate,
                         Symbolicator& symbolicator) const;
  bool isOwnImage(const std::string& image, const std::string& path, const Symbolicator& symbolicator) const;

  const HostStallWatchdog::Configuration configuration_;
  const std::vector<const CaptureSlot*> slots_;
  const std::int32_t pid_;
  const std::function<std::uint64_t()> uptimeNow_;
  const std::function<double()> wallNow_;
};

}  // namespace tavrel
