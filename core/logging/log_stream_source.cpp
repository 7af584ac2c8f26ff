#include "core/logging/log_stream_source.h"

#include <climits>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/storage/user_defaults.h"
#include "platform/system/environment.h"
#include "platform/system/process_facts.h"

namespace tavrel {
namespace {

// Length of the UTF-8 sequence starting at `text[i]`, or 0 when it is not valid there.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t value = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The last `count` characters of valid UTF-8 text.
std::string lastCharacters(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  std::size_t seen = 0;
  while (start > 0 && seen < count) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(start);
}

std::string_view trimmedWhitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Days from 1970-01-01 to a proleptic Gregorian date (years counted from March, 400-year eras).
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  const auto left = std::filesystem::weakly_canonical(a, error);
  if (error) return false;
  const auto right = std::filesystem::weakly_canonical(b, error);
  if (error) return false;
  return left == right;
}

template <class T, class Check>
bool readField(const nlohmann::json& object, const char* key, std::optional<T>& out, Check check) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!check(*it)) return false;
  out = it->template get<T>();
  return true;
}

}  // namespace

LogStreamSource::LogStreamSource(Deliver deliver, std::filesystem::path program, LogStreamLauncher& launcher)
    : deliver_(std::move(deliver)), program_(std::move(program)), launcher_(launcher) {}

LogStreamSource::~LogStreamSource() = default;

std::shared_ptr<LogStreamSource> LogStreamSource::make(Deliver deliver, std::filesystem::path program,
                                                       LogStreamLauncher& launcher) {
  return std::make_shared<LogStreamSource>(std::move(deliver), std::move(program), launcher);
}

std::optional<std::filesystem::path> LogStreamSource::configuredTool() {
  const auto value = Environment::variable(toolVariable);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path program(*value);
  if (!program.is_absolute()) return std::nullopt;
  return program;
}

bool LogStreamSource::isAvailable(const std::filesystem::path& program) {
  if (Environment::variable("APP_SANDBOX_CONTAINER_ID")) return false;
  if (Environment::isSetTo("TAVREL_LOG_STREAM", "off")) return false;
  return ProcessFacts::isExecutable(program);
}

bool LogStreamSource::isAvailable() {
  const auto tool = configuredTool();
  return tool && isAvailable(*tool);
}

std::expected<void, std::error_code> LogStreamSource::start() {
  if (started_.exchange(true)) return std::unexpected(std::make_error_code(std::errc::operation_in_progress));

  UserDefaults defaults;
  // A key still present means an earlier child was neither stopped nor seen to end. The path
  // check keeps the signal away from an unrelated process that got the same id since.
  if (const auto stored = defaults.integerValue(pidKey); stored && *stored > 0) {
    (void)defaults.remove(pidKey);
    if (*stored <= INT32_MAX) {
      const int pid = static_cast<int>(*stored);
      if (const auto running = launcher_.executablePath(pid); running && samePath(*running, program_)) {
        launcher_.sendTerminate(pid);
      }
    }
  }

  std::weak_ptr<LogStreamSource> weak = weak_from_this();
  LogStreamProcessHandlers handlers;
  handlers.standardOutput = [weak](std::string_view chunk) {
    if (auto self = weak.lock(); self && !chunk.empty()) self->ingest(chunk);
  };
  handlers.standardError = [weak](std::string_view chunk) {
    if (auto self = weak.lock()) self->noteError(chunk);
  };
  handlers.terminated = [weak](int status) {
    if (auto self = weak.lock()) {
      self->terminated(status);
    } else {
      (void)UserDefaults().remove(pidKey);
    }
  };
  const std::vector<std::string> arguments{"stream", "--process", std::to_string(ProcessFacts::processId()), "--style", "ndjson",
                                           "--level", "default"};
  // A child that ends at once must not see its termination remove the key before it is stored.
  std::lock_guard keyGuard(pidKeyLock_);
  auto launched = launcher_.launch(program_, arguments, std::move(handlers));
  if (!launched) return std::unexpected(launched.error());
  process_ = std::move(*launched);
  (void)defaults.setInteger(pidKey, process_->pid());
  return {};
}

void LogStreamSource::stop() {
  stopped_ = true;
  if (process_) process_->terminate();
  std::lock_guard keyGuard(pidKeyLock_);
  (void)UserDefaults().remove(pidKey);
}

void LogStreamSource::deliver(Event event) {
  if (!stopped_ && deliver_) deliver_(std::move(event));
}

void LogStreamSource::terminated(int status) {
  if (stopped_) return;
  {
    std::lock_guard keyGuard(pidKeyLock_);
    (void)UserDefaults().remove(pidKey);
  }
  std::string reason = "exit " + std::to_string(status);
  std::string errors;
  {
    std::lock_guard guard(errorsLock_);
    errors = errors_;
  }
  if (const auto tail = trimmedWhitespace(errors); !tail.empty()) {
    reason += " — ";
    reason += tail;
  }
  deliver(Ended{std::move(reason)});
}

void LogStreamSource::noteError(std::string_view chunk) {
  if (chunk.empty() || !isValidUtf8(chunk)) return;
  std::lock_guard guard(errorsLock_);
  errors_ = lastCharacters(errors_ + std::string(chunk), errorTailCharacters);
}

std::optional<double> LogStreamSource::parseTimestamp(std::string_view text) {
  if (text.size() <= 30) return std::nullopt;
  bool digits = true;
  auto number = [&](std::size_t at, std::size_t count) {
    std::int64_t value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') digits = false;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  const auto micros = number(20, 6);
  const auto offsetHours = number(27, 2), offsetMinutes = number(29, 2);
  if (!digits) return std::nullopt;
  const double sign = text[26] == '-' ? -1.0 : 1.0;
  const double unixSeconds = static_cast<double>(daysFromCivil(year, month, day) * 86400 + hour * 3600 +
                                                 minute * 60 + second) +
                             static_cast<double>(micros) / 1e6 -
                             sign * static_cast<double>(offsetHours * 3600 + offsetMinutes * 60);
  return unixSeconds - kReferenceDateOffset;
}

std::optional<LogStreamSource::Entry> LogStreamSource::decodeEntry(std::string_view line) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  Entry entry;
  const auto isText = [](const nlohmann::json& v) { return v.is_string(); };
  const auto isUnsigned = [](const nlohmann::json& v) { return v.is_number_unsigned(); };
  if (!readField(json, "timestamp", entry.timestamp, isText) ||
      !readField(json, "subsystem", entry.subsystem, isText) ||
      !readField(json, "threadID", entry.threadID, isUnsigned) ||
      !readField(json, "eventMessage", entry.eventMessage, isText) ||
      !readField(json, "eventType", entry.eventType, isText)) {
    return std::nullopt;
  }
  return entry;
}

void LogStreamSource::ingest(std::string_view chunk) {
  if (discarding_) {
    const auto newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      droppedBytes_ += chunk.size();
      return;
    }
    droppedBytes_ += newline + 1;
    chunk.remove_prefix(newline + 1);
    discarding_ = false;
  }
  pending_.append(chunk);

  const auto last = pending_.rfind('\n');
  if (last != std::string::npos) {
    const std::string complete = pending_.substr(0, last);
    pending_.erase(0, last + 1);

    Lines lines;
    std::size_t start = 0;
    while (start <= complete.size()) {
      auto end = complete.find('\n', start);
      if (end == std::string::npos) end = complete.size();
      const std::string_view piece(complete.data() + start, end - start);
      start = end + 1;
      if (piece.empty() || piece.front() != '{') continue;
      const auto entry = decodeEntry(piece);
      if (!entry || entry->eventType != "logEvent" || !entry->timestamp || !entry->eventMessage) continue;
      const auto date = parseTimestamp(*entry->timestamp);
      if (!date) continue;
      ++lines.received;
      if (entry->subsystem == TavrelLogSink::subsystem) continue;  // own lines come through the ring
      if (DiagnosticsLogExporter::isNoise(entry->subsystem.value_or(""), *entry->eventMessage)) {
        ++lines.noise;
        continue;
      }
      SystemLogLine line{*date, entry->threadID.value_or(0), *entry->eventMessage};
      if (previous_ == line) continue;
      previous_ = line;
      lines.batch.push_back(std::move(line));
    }
    if (lines.received >= 1) deliver(std::move(lines));
  }

  if (pending_.size() > pendingLimit) {
    droppedBytes_ += pending_.size();
    const auto count = ++droppedLines_;
    TavrelLogSink::emit("Tavrel:sessionlog live framework log line over %d bytes dropped (%d so far)",
                        pendingLimit, count);
    pending_.clear();
    discarding_ = true;
  }
}

}  // namespace tavrel
