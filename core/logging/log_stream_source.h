#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/logging/system_log_line.h"
#include "platform/logstream/log_stream_process.h"

namespace tavrel {

// The frameworks' log lines of this process, live: a child process (the "log tool") streams the
// process's log as one JSON object per line, and each relevant entry becomes a SystemLogLine.
// The host's own entries and known framework noise are dropped; batches go to the owner through
// one callback, on the launcher's thread (never the owner's queue).
//
// Any program that prints the tool's format serves. On Linux there is no such system tool: the
// program is the one named by TAVREL_LOG_STREAM_TOOL (an absolute path; unset means no live
// stream), run with the tool's argument vector "stream --process <pid> --style ndjson --level
// default". TAVREL_LOG_STREAM=off, or a sandbox (APP_SANDBOX_CONTAINER_ID set), switch it off.
class LogStreamSource : public std::enable_shared_from_this<LogStreamSource> {
 public:
  struct Lines {
    std::vector<SystemLogLine> batch;
    std::int64_t received = 0;  // well-formed log events of the process in the chunk, own included
    std::int64_t noise = 0;     // of those, dropped as framework noise
    bool operator==(const Lines&) const = default;
  };
  struct Ended {
    std::string reason;
    bool operator==(const Ended&) const = default;
  };
  using Event = std::variant<Lines, Ended>;
  using Deliver = std::function<void(Event)>;

  // One decoded JSON line; absent keys (and null values) are not an error.
  struct Entry {
    std::optional<std::string> timestamp;
    std::optional<std::string> subsystem;
    std::optional<std::uint64_t> threadID;
    std::optional<std::string> eventMessage;
    std::optional<std::string> eventType;
    bool operator==(const Entry&) const = default;
  };

  static constexpr std::string_view pidKey = "quolm.tavrel.logStreamPID";
  static constexpr std::string_view toolVariable = "TAVREL_LOG_STREAM_TOOL";
  // A line longer than this without its newline is dropped rather than buffered without end.
  static constexpr std::size_t pendingLimit = std::size_t{1} << 20;
  static constexpr std::size_t errorTailCharacters = 400;

  // The program TAVREL_LOG_STREAM_TOOL names, when set and not empty.
  static std::optional<std::filesystem::path> configuredTool();
  // Whether a live stream may be started: not sandboxed, not switched off, and the configured
  // program exists and is executable.
  static bool isAvailable();
  // The same for a given program.
  static bool isAvailable(const std::filesystem::path& program);

  static std::shared_ptr<LogStreamSource> make(Deliver deliver, std::filesystem::path program,
                                               LogStreamLauncher& launcher = LogStreamLauncher::system());

  // Ends a stale child of an earlier run (through the process id kept in the user defaults,
  // only when that process still runs this program), then launches the program. At most once
  // per instance; a restart makes a new instance.
  std::expected<void, std::error_code> start();
  // No event follows, the child is asked to end and its process id is forgotten. Does not wait.
  void stop();

  // Bytes of over-long lines dropped so far, and how many such lines.
  std::uint64_t droppedBytes() const { return droppedBytes_.load(); }
  std::uint64_t droppedLines() const { return droppedLines_.load(); }

  // The tool's time stamp "2024-03-01 00:00:00.500000+0100" as seconds since 2001-01-01 UTC.
  static std::optional<double> parseTimestamp(std::string_view text);
  // Decodes one JSON line; nullopt when it is not a JSON object or a field has the wrong type.
  static std::optional<Entry> decodeEntry(std::string_view line);

  // One chunk of the child's standard output (public so that tests can feed it directly).
  void ingest(std::string_view chunk);

  LogStreamSource(Deliver deliver, std::filesystem::path program, LogStreamLauncher& launcher);
  ~LogStreamSource();
  LogStreamSource(const LogStreamSource&) = delete;
  LogStreamSource& operator=(const LogStreamSource&) = delete;

 private:
  void noteError(std::string_view chunk);
  void terminated(int status);
  void deliver(Event event);

  Deliver deliver_;
  std::filesystem::path program_;
  LogStreamLauncher& launcher_;
  std::unique_ptr<LogStreamProcess> process_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};

  // Touched only by the standard-output reader.
  std::string pending_;
  bool discarding_ = false;  // inside an over-long line, until its newline
  std::optional<SystemLogLine> previous_;
  std::atomic<std::uint64_t> droppedBytes_{0};
  std::atomic<std::uint64_t> droppedLines_{0};

  std::mutex pidKeyLock_;  // orders storing the child's id against its removal
  std::mutex errorsLock_;
  std::string errors_;
};

}  // namespace tavrel
