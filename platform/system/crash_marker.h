#pragma once

#include <filesystem>
#include <string>

namespace tavrel {

// The crash report this program leaves when a fatal signal ends it, for the relaunch helper to
// find. Installed once, early in main: handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP and SIGSYS (on an alternate stack, so a stack overflow still gets one) write
// "<prefix><pid>-<seconds>.crash" into `folder` and then let the signal end the process as it
// would have (core dump included).
//
// The file's first line is a header; the rest is one JSON object:
//   {"app":"tavrel-host","pid":1234,"signal":11,"signalName":"SIGSEGV","time":1760000000}
// The handler only formats into fixed buffers and calls open, write and close.
struct CrashMarker {
  static constexpr std::string_view kExtension = ".crash";

  // The folder is made now (0700); false when it cannot be, and nothing is installed.
  static bool install(const std::filesystem::path& folder, const std::string& programName);

  // The folder crash markers go to: "CrashReports" in the state folder.
  static std::filesystem::path standardFolder();

  CrashMarker() = delete;
};

}  // namespace tavrel
