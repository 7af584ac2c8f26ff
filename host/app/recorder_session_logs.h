#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/logging/session_log_recorder.h"
#include "host/ports/presence_services.h"

namespace tavrel {

// The run's session-log recorder (subsystem 4) in the shape the session service uses: the
// authorised clients open and close the per-device session log, a client's admission takes a
// mark of it, and a client's diagnostics request gets the live log trimmed to the span since
// its mark.
//
// The session keeps a mark as a number: each number stands for a recorder mark in a table of
// the last 64 marks taken, one per admitted client. A client admitted before those (64 later
// admissions ago) gets the whole session log. Safe from any thread; currentSessionLog() and
// flushAndEnd() block and never run on the main actor or the recorder's queue.
class RecorderSessionLogs final : public SessionLogRecorderPort {
 public:
  static constexpr std::size_t kKeptMarks = 64;

  explicit RecorderSessionLogs(std::shared_ptr<SessionLogRecorder> recorder) : recorder_(std::move(recorder)) {}

  void noteActiveSessions(int count, const std::string& deviceLabel) override;
  void flushAndEnd() override;
  std::optional<Mark> mark() const override;
  std::optional<std::filesystem::path> currentSessionLog(std::optional<Mark> mark) override;

  std::shared_ptr<SessionLogRecorder> recorder() const override { return recorder_; }

 private:
  std::optional<SessionLogRecorder::Mark> recorderMark(Mark mark) const;

  const std::shared_ptr<SessionLogRecorder> recorder_;
  mutable std::mutex lock_;
  mutable Mark next_ = 1;
  mutable std::deque<std::pair<Mark, SessionLogRecorder::Mark>> marks_;
};

}  // namespace tavrel
