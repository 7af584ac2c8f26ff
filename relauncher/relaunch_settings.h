#pragma once

#include <string>

namespace tavrel {

// The helper's settings: set once by the program's entry, never changed afterwards.
struct RelaunchSettings {
  // The program file name of the host, which names the copies to watch and its crash reports.
  std::string hostName = "tavrel-host";
  // How long after an exit a crash report is awaited.
  double reportWait = 30.0;
  // How long a crash that the exit status already shows waits for its report, to name it.
  double reportGrace = 3.0;
  // Pause between two looks for the report.
  double reportPoll = 1.0;
  // Reopens allowed within the window.
  int maxReopens = 3;
  // The span over which reopens are counted.
  double reopenWindow = 600.0;
  // Pause between two discovery passes.
  double discoveryInterval = 5.0;
  bool operator==(const RelaunchSettings&) const = default;
};

}  // namespace tavrel
