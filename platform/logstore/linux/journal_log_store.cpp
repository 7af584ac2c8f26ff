#include "platform/logstore/linux/journal_log_store.h"

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/clock.h"

namespace tavrel {
namespace {

struct JournalCloser {
  void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};
using Journal = std::unique_ptr<sd_journal, JournalCloser>;

std::string failure(int result) { return std::strerror(result < 0 ? -result : result); }

std::optional<std::string_view> field(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return std::nullopt;
  std::string_view text(static_cast<const char*>(data), length);
  const std::size_t prefix = std::strlen(name) + 1;  // "NAME="
  if (text.size() < prefix) return std::nullopt;
  return text.substr(prefix);
}

std::uint64_t parseThread(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

JournalLogStore::JournalLogStore(std::optional<std::filesystem::path> directory, std::optional<int> pid)
    : directory_(std::move(directory)), pid_(pid) {}

std::optional<JournalLogStore::Tagged> JournalLogStore::splitTag(std::string_view message) {
  if (!message.starts_with('[')) return std::nullopt;
  const auto close = message.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  const auto tag = message.substr(1, close - 1);
  const auto colon = tag.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return Tagged{std::string(tag.substr(0, colon)), std::string(message.substr(close + 2))};
}

std::expected<void, LogStoreError> JournalLogStore::enumerate(
    double from, const std::function<void(const LogStoreEntry&)>& visit) {
  sd_journal* raw = nullptr;
  const int opened = directory_ ? sd_journal_open_directory(&raw, directory_->c_str(), 0)
                                : sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY);
  if (opened < 0) return std::unexpected(LogStoreError{LogStoreError::Code::unavailable, failure(opened)});
  Journal journal(raw);
  // Opening succeeds even when every file is out of reach; only readable files make a store.
  if (sd_journal_has_runtime_files(raw) <= 0 && sd_journal_has_persistent_files(raw) <= 0) {
    return std::unexpected(LogStoreError{LogStoreError::Code::unavailable, "no journal file is readable"});
  }
  const std::string match = "_PID=" + std::to_string(pid_ ? *pid_ : static_cast<int>(::getpid()));
  int result = sd_journal_add_match(raw, match.data(), match.size());
  if (result < 0) return std::unexpected(LogStoreError{LogStoreError::Code::unreadable, failure(result)});
  const double unixSeconds = std::max(0.0, from + kReferenceDateOffset);
  result = sd_journal_seek_realtime_usec(raw, static_cast<std::uint64_t>(std::floor(unixSeconds * 1e6)));
  if (result < 0) return std::unexpected(LogStoreError{LogStoreError::Code::unreadable, failure(result)});

  while ((result = sd_journal_next(raw)) > 0) {
    std::uint64_t usec = 0;
    if (sd_journal_get_realtime_usec(raw, &usec) < 0) continue;
    LogStoreEntry entry;
    entry.date = static_cast<double>(usec) / 1e6 - kReferenceDateOffset;
    const auto message = field(raw, "MESSAGE");
    if (!message) continue;
    if (auto tagged = splitTag(*message)) {
      entry.subsystem = std::move(tagged->subsystem);
      entry.message = std::move(tagged->message);
    } else {
      entry.subsystem = std::string(field(raw, "SYSLOG_IDENTIFIER").value_or(""));
      entry.message = std::string(*message);
    }
    if (auto tid = field(raw, "TID")) entry.thread = parseThread(*tid);
    visit(entry);
  }
  if (result < 0) return std::unexpected(LogStoreError{LogStoreError::Code::unreadable, failure(result)});
  return {};
}

LogStore& LogStore::standard() {
  static JournalLogStore* store = new JournalLogStore();
  return *store;
}

}  // namespace tavrel
