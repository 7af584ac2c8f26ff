#include <time.h>

#include <array>
#include <mutex>

#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/log_date_format.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {
namespace {

constexpr std::array kNoiseInside{
    "CHMetrics.mm:", "AVHapticClient.mm:", "CHHapticEngine.mm:", "AVHapticPlayer.mm:",
    "CHHapticPatternPlayer.mm:", "HapticServerConfig.mm:",
};

constexpr std::array kNoiseStart{
    "activate generator with", "deactivate generator with", "generator was auto-deactivated",
    "generator <UI", "prewarm engine <", "engine <_UIFeedbackCoreHaptics", "engine prewarmed for",
    "played feedback <", "player dequeue", "core haptics engine", "_internal_deactivateEngineIfPossible",
    "_internal_teardownUnderlyingPlayerIfPossible", "Starting reporter. {", "Stopping reporter. {",
    "Sending message. { reporterID",
    "dlfcn check load bundle", "Resource lookup at CFBundle", "Language lookup at CFBundle",
    "Bundle: CFBundle", "information in shared memory for", "0 bytes remained after deserializing",
    "VCPRateControlSession", "nw_endpoint_transform_receive_report", "IOGPUMetalError",
    "-[_MTLCommandBuffer didScheduleWithStartTime:", "Execution of the command buffer was aborted",
};

double threadCpuSeconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The system-wide store is read by one slice at a time: a long pass must not be joined by a
// second one competing for the same files.
std::mutex& sliceLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

struct Triple {
  double date;
  std::uint64_t thread;
  std::string message;
};

}  // namespace

bool DiagnosticsLogExporter::isNoise(std::string_view subsystem, std::string_view message) {
  for (const char* inside : kNoiseInside) {
    if (message.find(inside) != std::string_view::npos) return true;
  }
  for (const char* start : kNoiseStart) {
    if (message.starts_with(start)) return true;
  }
  if (message.find("'ProcessInfo.SuddenTermination'") != std::string_view::npos) return true;
  if (message.starts_with("nw_flow_add_write_request")) return true;
  return subsystem == "com.apple.UIKit" &&
         (message.starts_with("Evaluating dispatch of UIEvent") || message.starts_with("Sending UIEvent"));
}

std::expected<DiagnosticsLogExporter::LogSlice, LogStoreError> DiagnosticsLogExporter::slice(
    const SliceParameters& parameters) {
  return slice(LogStore::standard(), parameters);
}

std::expected<DiagnosticsLogExporter::LogSlice, LogStoreError> DiagnosticsLogExporter::slice(
    LogStore& store, const SliceParameters& p) {
  std::lock_guard serial(sliceLock());
  const double t0 = Clock::system().monotonicNow();
  const double c0 = threadCpuSeconds();

  LogSlice slice;
  std::optional<Triple> previous;
  std::int64_t skipped = 0;
  std::optional<std::string> previousKept;
  std::int64_t repeats = 0;
  double lastRepeat = 0;

  auto flushRepeats = [&] {
    if (repeats <= 0) return;
    slice.text += LogDateFormat::lineStamp(lastRepeat) + "  … the line above, " + std::to_string(repeats) +
                  " more time" + (repeats == 1 ? "" : "s") + "\n";
    repeats = 0;
  };

  auto visit = [&](const LogStoreEntry& entry) {
    ++slice.scanned;
    if (entry.date < p.from || (p.until && entry.date > *p.until)) return;
    ++slice.inWindow;
    const bool ours = entry.isLogMessage && entry.subsystem == TavrelLogSink::subsystem;
    if (ours) {
      if (!p.includeOurs) return;
    } else {
      if (!p.includeSystem) return;
      if (isNoise(entry.isLogMessage ? std::string_view(entry.subsystem) : std::string_view(), entry.message)) return;
    }
    if (previous && previous->date == entry.date && previous->thread == entry.thread &&
        previous->message == entry.message) {
      ++slice.twice;
      return;
    }
    previous = Triple{entry.date, entry.thread, entry.message};
    if (entry.date == p.from && skipped < p.skipAtFrom) {
      ++skipped;
      return;
    }
    ++(ours ? slice.ourCount : slice.systemCount);
    if (p.foldSameMessages) {
      if (previousKept && *previousKept == entry.message) {
        ++repeats;
        lastRepeat = entry.date;
        return;
      }
      flushRepeats();
      previousKept = entry.message;
    }
    if (p.collectLines) {
      slice.lines.push_back(SystemLogLine{entry.date, entry.thread, entry.message});
    } else {
      slice.text += LogDateFormat::lineStamp(entry.date) + "  " + entry.message + "\n";
    }
    if (slice.highWaterDate == entry.date) {
      ++slice.highWaterTailCount;
    } else {
      slice.highWaterDate = entry.date;
      slice.highWaterTailCount = 1;
    }
  };

  auto walked = store.enumerate(p.from, visit);
  if (!walked) return std::unexpected(walked.error());
  flushRepeats();

  const double ms = (Clock::system().monotonicNow() - t0) * 1000.0;
  const double cpuMs = (threadCpuSeconds() - c0) * 1000.0;
  TavrelLogSink::emit("Tavrel:logslice %@ scanned=%d inWindow=%d kept=%d twice=%d ms=%.0f cpuMs=%.0f from=%@",
                      p.label, slice.scanned, slice.inWindow, slice.ourCount + slice.systemCount, slice.twice, ms,
                      cpuMs, LogDateFormat::standardDescription(p.from));
  return slice;
}

}  // namespace tavrel
