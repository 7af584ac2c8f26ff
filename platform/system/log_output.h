#pragma once

#include <string_view>

namespace tavrel {

// Where log lines leave the process: the system log (syslog, so the journal keeps them) as
// "[subsystem:category] line", or, when TAVREL_LOG_STDERR=1, standard error as the bare line.
// Safe from any thread; one line never interleaves with another.
struct LogOutput {
  static void write(std::string_view subsystem, std::string_view category, std::string_view line);
  // The same at the system log's error level.
  static void writeError(std::string_view subsystem, std::string_view category, std::string_view line);

  LogOutput() = delete;
};

}  // namespace tavrel
