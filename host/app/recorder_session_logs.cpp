#include "host/app/recorder_session_logs.h"

namespace tavrel {

void RecorderSessionLogs::noteActiveSessions(int count, const std::string& deviceLabel) {
  recorder_->noteActiveSessions(count, deviceLabel);
}

void RecorderSessionLogs::flushAndEnd() { recorder_->flushAndEnd(); }

std::optional<SessionLogRecorderPort::Mark> RecorderSessionLogs::mark() const {
  const auto taken = recorder_->mark();
  if (!taken) return std::nullopt;
  std::lock_guard lock(lock_);
  const Mark number = next_++;
  marks_.emplace_back(number, *taken);
  while (marks_.size() > kKeptMarks) marks_.pop_front();
  return number;
}

std::optional<SessionLogRecorder::Mark> RecorderSessionLogs::recorderMark(Mark mark) const {
  std::lock_guard lock(lock_);
  for (const auto& [number, taken] : marks_) {
    if (number == mark) return taken;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> RecorderSessionLogs::currentSessionLog(std::optional<Mark> mark) {
  return recorder_->currentSessionLog(mark ? recorderMark(*mark) : std::nullopt);
}

}  // namespace tavrel
