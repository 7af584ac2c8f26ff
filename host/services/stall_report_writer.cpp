#include "host/services/stall_report_writer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "base/byte_buffer.h"
#include "core/logging/log_date_format.h"
#include "host/services/symbolicator.h"
#include "platform/storage/atomic_file.h"

namespace tavrel {

namespace {

__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (length < 0) return {};
  if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(length));
  std::string large(static_cast<std::size_t>(length) + 1, '\0');
  va_start(arguments, format);
  std::vsnprintf(large.data(), large.size(), format, arguments);
  va_end(arguments);
  large.pop_back();
  return large;
}

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20); }

long long signedDelta(std::int64_t after, std::int64_t before) {
  return static_cast<long long>(static_cast<std::int64_t>(static_cast<std::uint64_t>(after) - static_cast<std::uint64_t>(before)));
}
unsigned long long wrappingDelta(std::uint64_t after, std::uint64_t before) { return after - before; }

long long wholeMillis(std::uint64_t ns) { return static_cast<long long>(ns / 1'000'000); }

constexpr const char* kArrow = " \u2190 ";

}  // namespace

std::string StallReportWriter::ThreadRow::title() const {
  if (meta.isMain) return "main";
  if (!label.empty()) return !name.empty() && name != label ? name + " [" + label + "]" : label;
  return name.empty() ? "unnamed" : name;
}

StallReportWriter::StallReportWriter(HostStallWatchdog::Configuration configuration,
                                     std::vector<const CaptureSlot*> slots, std::int32_t pid,
                                     std::function<std::uint64_t()> uptimeNow, std::function<double()> wallNow)
    : configuration_(std::move(configuration)),
      slots_(std::move(slots)),
      pid_(pid),
      uptimeNow_(std::move(uptimeNow)),
      wallNow_(std::move(wallNow)) {}

std::string StallReportWriter::stateWord(std::int32_t runState) {
  switch (runState) {
    case 1: return "running";
    case 2: return "stopped";
    case 3: return "waiting";
    case 4: return "uninterruptible";
    case 5: return "halted";
    default: return "state " + std::to_string(runState);
  }
}

std::vector<StallReportWriter::ThreadRow> StallReportWriter::rows(int capture) const {
  std::vector<ThreadRow> rows;
  const CaptureSlot& slot = *slots_[static_cast<std::size_t>(capture)];
  for (int i = 0; i < slot.threadCount; ++i) {
    ThreadRow row{slot.meta(i), slot.name(i), slot.label(i), {}};
    for (int k = 0; k < row.meta.frameCount; ++k) row.frames.push_back({k, slot.frames(i)[k]});
    rows.push_back(std::move(row));
  }
  return rows;
}

bool StallReportWriter::isOwnImage(const std::string& image, const std::string& path,
                                   const Symbolicator& symbolicator) const {
  if (image.starts_with("tavrel")) return true;
  return symbolicator.mainExecutable() &&
         std::filesystem::path(path).lexically_normal().string() == *symbolicator.mainExecutable();
}

std::string StallReportWriter::summary(const ThreadRow& row, Symbolicator& symbolicator) const {
  const std::string top = row.frames.empty() ? "?" : symbolicator.shortName(row.frames[0].address, false);
  std::string tail;
  for (const auto& frame : row.frames) {
    const auto symbol = symbolicator.symbol(frame.address, true);
    if (!isOwnImage(symbol.image, symbol.path, symbolicator)) continue;
    tail = kArrow + symbolicator.shortName(frame.address, frame.index != 0);
    break;
  }
  return row.title() + ":" + stateWord(row.meta.runState) + "@" + top + tail;
}

void StallReportWriter::writeReport(const HostStallWatchdog::StallSnapshot& snapshot) {
  Symbolicator symbolicator;
  const std::uint64_t nowUp = uptimeNow_();
  const double nowDate = wallNow_();
  const double stopDate = nowDate - static_cast<double>(nowUp - snapshot.beat) / 1e9;
  const double endDate = nowDate - static_cast<double>(nowUp - snapshot.end) / 1e9;
  const std::string fileName = "stall-" + LogDateFormat::fileStamp(stopDate) + ".txt";

  std::vector<std::vector<ThreadRow>> captures;
  for (int k = 0; k < snapshot.captures; ++k) {
    auto rowsOfCapture = rows(k);
    for (auto& row : rowsOfCapture) {
      if (!row.meta.linkRegisterFrame || row.frames.size() < 2) continue;
      const auto first = symbolicator.symbol(row.frames[0].address, false);
      const auto second = symbolicator.symbol(row.frames[1].address, true);
      if (first.name && first.start == second.start && first.path == second.path) {
        row.frames.erase(row.frames.begin() + 1);
        for (std::size_t i = 0; i < row.frames.size(); ++i) row.frames[i].index = static_cast<int>(i);
        row.meta.linkRegisterFrame = false;
      }
    }
    captures.push_back(std::move(rowsOfCapture));
  }

  std::string line = logLine(snapshot, captures, LogDateFormat::clock(stopDate), fileName, symbolicator);
  if (line.size() > 1000) line.resize(1000);
  if (configuration_.log) configuration_.log(line);
  if (captures.empty() || !configuration_.reportDirectory) return;
  const auto folder = configuration_.reportDirectory();
  if (!folder) return;
  const std::string text = reportText(snapshot, captures, stopDate, endDate, symbolicator);
  (void)AtomicFile::write(*folder / fileName, asBytes(text), 0600);
  pruneReports(*folder);
}

std::string StallReportWriter::logLine(const HostStallWatchdog::StallSnapshot& s,
                                       const std::vector<std::vector<ThreadRow>>& captures,
                                       const std::string& stopClock, const std::string& fileName,
                                       Symbolicator& symbolicator) const {
  const double elapsed = static_cast<double>(s.end - s.beat) / 1e9;
  const int threads = captures.empty() ? 0 : static_cast<int>(captures[0].size());
  std::string line = printed("TavrelMac:stall main=%.2fs %s at=%s captures=%d threads=%d late=%lldms", elapsed,
                             s.finished ? "ended" : "still-stopped", stopClock.c_str(), s.captures, threads,
                             wholeMillis(s.worstLateness));
  line += printed(" pageins=+%lld faults=+%lld footprint=%s\u2192%s sysPageins=+%llu sysSwapins=+%llu "
                  "sysFree=%s\u2192%s swap=%s/%s pressure=%d",
                  signedDelta(s.after.pageins, s.before.pageins), signedDelta(s.after.faults, s.before.faults),
                  megabytes(s.before.footprint).c_str(), megabytes(s.after.footprint).c_str(),
                  wrappingDelta(s.after.systemPageins, s.before.systemPageins),
                  wrappingDelta(s.after.systemSwapins, s.before.systemSwapins),
                  megabytes(s.before.systemFreeBytes).c_str(), megabytes(s.after.systemFreeBytes).c_str(),
                  megabytes(s.after.swapUsed).c_str(), megabytes(s.after.swapTotal).c_str(), s.after.pressure);
  if (captures.empty()) return line;
  const auto& first = captures[0];
  for (const auto& row : first) {
    if (!row.meta.isMain) continue;
    std::string names;
    for (std::size_t i = 0; i < std::min<std::size_t>(row.frames.size(), 4); ++i) {
      if (i > 0) names += kArrow;
      names += symbolicator.shortName(row.frames[i].address, i != 0);
    }
    line += " main=[" + names + "]";
    break;
  }
  std::string queues;
  int listed = 0;
  for (const auto& row : first) {
    if (row.meta.isMain || !(row.label.starts_with("quolm.tavrel") || row.name.starts_with("quolm.tavrel"))) continue;
    if (listed == 6) break;
    if (listed++ > 0) queues += "; ";
    queues += summary(row, symbolicator);
  }
  if (listed > 0) line += " queues=[" + queues + "]";
  return line + " report=Stalls/" + fileName;
}

std::string StallReportWriter::reportText(const HostStallWatchdog::StallSnapshot& s,
                                          const std::vector<std::vector<ThreadRow>>& captures, double stopDate,
                                          double endDate, Symbolicator& symbolicator) const {
  const double elapsed = static_cast<double>(s.end - s.beat) / 1e9;
  std::string text = "Tavrel stall report \u2014 " + configuration_.buildDescription + " \u00b7 pid " +
                     std::to_string(pid_) + "\n";
  if (s.finished) {
    text += printed("The main thread stopped turning at %s and turned again by %s: %.2f s (\u00b1 one %.1f s tick).\n",
                    LogDateFormat::clock(stopDate).c_str(), LogDateFormat::clock(endDate).c_str(), elapsed,
                    configuration_.tick);
  } else {
    text += printed("The main thread stopped turning at %s and had not turned again %.2f s later, when this was "
                    "written.\n",
                    LogDateFormat::clock(stopDate).c_str(), elapsed);
  }
  text += printed("The watchdog's own worst lateness: %lld ms (late by seconds = the whole process stood still, not "
                  "only main).\n\n",
                  wholeMillis(s.worstLateness));
  const auto& b = s.before;
  const auto& a = s.after;
  text += printed("This process, from just before main stopped to the end: page-ins +%lld \u00b7 faults +%lld \u00b7 "
                  "copy-on-write +%lld \u00b7 context switches +%lld \u00b7 footprint %s \u2192 %s MB \u00b7 "
                  "compressed %s \u2192 %s MB\n",
                  signedDelta(a.pageins, b.pageins), signedDelta(a.faults, b.faults),
                  signedDelta(a.cowFaults, b.cowFaults), signedDelta(a.contextSwitches, b.contextSwitches),
                  megabytes(b.footprint).c_str(), megabytes(a.footprint).c_str(), megabytes(b.compressed).c_str(),
                  megabytes(a.compressed).c_str());
  text += printed("This computer: page-ins +%llu \u00b7 page-outs +%llu \u00b7 swap-ins +%llu \u00b7 swap-outs +%llu "
                  "\u00b7 decompressions +%llu \u00b7 free %s \u2192 %s MB \u00b7 compressor %s \u2192 %s MB \u00b7 "
                  "swap used %s of %s MB \u00b7 pressure level %d (1 normal, 2 warning, 4 critical)\n\n",
                  wrappingDelta(a.systemPageins, b.systemPageins), wrappingDelta(a.systemPageouts, b.systemPageouts),
                  wrappingDelta(a.systemSwapins, b.systemSwapins), wrappingDelta(a.systemSwapouts, b.systemSwapouts),
                  wrappingDelta(a.systemDecompressions, b.systemDecompressions),
                  megabytes(b.systemFreeBytes).c_str(), megabytes(a.systemFreeBytes).c_str(),
                  megabytes(b.systemCompressorBytes).c_str(), megabytes(a.systemCompressorBytes).c_str(),
                  megabytes(a.swapUsed).c_str(), megabytes(a.swapTotal).c_str(), a.pressure);
  text += "States: waiting = blocked in the kernel and wakeable (a lock, a message, a sleep); "
          "uninterruptible = blocked in the kernel on I/O, usually a page-in. "
          "(lr) marks a caller read from the link register \u2014 a leaf, typically a syscall stub, pushes no frame.\n";

  std::map<std::uint64_t, const ThreadRow*> previous;
  for (std::size_t k = 0; k < captures.size(); ++k) {
    const auto& rowsOfCapture = captures[k];
    const double after = static_cast<double>(slots_[k]->takenAt - s.beat) / 1e9;
    text += printed("\n=== Capture %d, %.1f s after main stopped \u2014 %d threads ===\n", static_cast<int>(k + 1),
                    after, static_cast<int>(rowsOfCapture.size()));
    std::vector<const ThreadRow*> ordered;
    for (const auto& row : rowsOfCapture) {
      if (row.meta.isMain) ordered.push_back(&row);
    }
    for (const auto& row : rowsOfCapture) {
      if (!row.meta.isMain) ordered.push_back(&row);
    }
    int idle = 0;
    for (const ThreadRow* row : ordered) {
      if (row->label.empty() && !row->frames.empty() && row->frames.size() <= 4 &&
          symbolicator.symbol(row->frames[0].address, false).name == std::optional<std::string>("__workq_kernreturn")) {
        ++idle;
        continue;
      }
      text += printed("\nThread %llX \u00b7 ", static_cast<unsigned long long>(row->meta.threadID)) + row->title() +
              " \u00b7 " + stateWord(row->meta.runState) + " \u00b7 priority " + std::to_string(row->meta.priority);
      if (const auto seen = previous.find(row->meta.threadID); seen != previous.end()) {
        text += printed(" \u00b7 cpu +%.1f ms since the last capture",
                        static_cast<double>(static_cast<std::int64_t>(row->meta.cpuMicros - seen->second->meta.cpuMicros)) /
                            1000.0);
        const auto& before = seen->second->frames;
        if (before.size() == row->frames.size() &&
            std::equal(before.begin(), before.end(), row->frames.begin(),
                       [](const auto& x, const auto& y) { return x.address == y.address; })) {
          text += " \u00b7 same stack as the last capture\n";
          continue;
        }
      }
      text += "\n";
      if (row->frames.empty()) {
        text += "  (no user-space state to read \u2014 a thread not yet started, or one ending)\n";
        continue;
      }
      for (const auto& frame : row->frames) {
        text += printed("  %2d  0x%016lx  ", frame.index, static_cast<unsigned long>(frame.address));
        const auto symbol = symbolicator.symbol(frame.address, frame.index != 0);
        if (symbol.name) {
          text += symbol.image + "  " + *symbol.name + printed(" + %lu", static_cast<unsigned long>(frame.address - symbol.start));
        } else {
          text += symbol.image + printed(" + 0x%lx", static_cast<unsigned long>(frame.address - symbol.start));
        }
        if (row->meta.linkRegisterFrame && frame.index == 1) text += " (lr)";
        text += "\n";
      }
    }
    if (idle > 0) text += "\n" + std::to_string(idle) + " idle workqueue threads (parked in __workq_kernreturn) not shown\n";
    previous.clear();
    for (const auto& row : rowsOfCapture) previous[row.meta.threadID] = &row;
  }
  text += "\n=== Binary images ===\n" + symbolicator.binaryImagesText();
  return text;
}

void StallReportWriter::pruneReports(const std::filesystem::path& folder) const {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("stall-") && name.ends_with(".txt")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  const std::size_t keep = static_cast<std::size_t>(std::max(configuration_.retainedReports, 1));
  for (std::size_t i = 0; i + keep < names.size(); ++i) std::filesystem::remove(folder / names[i], error);
}

}  // namespace tavrel
