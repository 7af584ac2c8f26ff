#include "platform/logstore/linux/coredump_journal.h"

#include <systemd/sd-journal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/clock.h"

namespace tavrel {
namespace {

constexpr std::string_view kCoredumpMessage = "MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1";

struct CoredumpJournalCloser {
  void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};

std::optional<std::string> coredumpField(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return std::nullopt;
  std::string_view text(static_cast<const char*>(data), length);
  const std::size_t prefix = std::strlen(name) + 1;
  if (text.size() < prefix) return std::nullopt;
  return std::string(text.substr(prefix));
}

int coredumpNumber(const std::optional<std::string>& text) {
  int value = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

std::string journalFailure(int result) { return std::strerror(result < 0 ? -result : result); }

}  // namespace

std::expected<std::optional<CoredumpRecord>, LogStoreError> CoredumpJournal::find(int pid, double since) const {
  sd_journal* raw = nullptr;
  const int opened = directory_ ? sd_journal_open_directory(&raw, directory_->c_str(), 0)
                                : sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY);
  if (opened < 0) return std::unexpected(LogStoreError{LogStoreError::Code::unavailable, journalFailure(opened)});
  std::unique_ptr<sd_journal, CoredumpJournalCloser> journal(raw);
  if (sd_journal_has_runtime_files(raw) <= 0 && sd_journal_has_persistent_files(raw) <= 0) {
    return std::unexpected(LogStoreError{LogStoreError::Code::unavailable, "no journal file is readable"});
  }
  const std::string pidMatch = "COREDUMP_PID=" + std::to_string(pid);
  int result = sd_journal_add_match(raw, kCoredumpMessage.data(), kCoredumpMessage.size());
  if (result >= 0) result = sd_journal_add_match(raw, pidMatch.data(), pidMatch.size());
  if (result >= 0) {
    const double unixSeconds = std::max(0.0, since + kReferenceDateOffset);
    result = sd_journal_seek_realtime_usec(raw, static_cast<std::uint64_t>(std::floor(unixSeconds * 1e6)));
  }
  if (result < 0) return std::unexpected(LogStoreError{LogStoreError::Code::unreadable, journalFailure(result)});
  while ((result = sd_journal_next(raw)) > 0) {
    std::uint64_t usec = 0;
    if (sd_journal_get_realtime_usec(raw, &usec) < 0) continue;
    const double date = static_cast<double>(usec) / 1e6 - kReferenceDateOffset;
    if (date < since) continue;
    return CoredumpRecord{pid, coredumpNumber(coredumpField(raw, "COREDUMP_SIGNAL")),
                          coredumpField(raw, "COREDUMP_EXE").value_or(""),
                          coredumpField(raw, "COREDUMP_FILENAME").value_or(""), date};
  }
  if (result < 0) return std::unexpected(LogStoreError{LogStoreError::Code::unreadable, journalFailure(result)});
  return std::optional<CoredumpRecord>{};
}

}  // namespace tavrel
