#include "core/logging/merged_log_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/logging/log_date_format.h"

namespace tavrel {
namespace {

std::int64_t length(const std::vector<LogLine>& lines) {
  std::int64_t total = 0;
  for (const auto& line : lines) total += static_cast<std::int64_t>(line.text.size());
  return total;
}

void appendTexts(std::string& out, const std::vector<LogLine>& lines) {
  for (const auto& line : lines) out += line.text;
}

// "HH:mm:ss.SSS " at the head of a line of at least 14 bytes: seconds since midnight.
std::optional<double> timeOfDay(const char* line, std::size_t size) {
  if (size < 14) return std::nullopt;
  if (line[2] != ':' || line[5] != ':' || line[8] != '.' || line[12] != ' ') return std::nullopt;
  for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  }
  auto number = [&](int at, int count) {
    int value = 0;
    for (int i = at; i < at + count; ++i) value = value * 10 + (line[i] - '0');
    return value;
  };
  return number(0, 2) * 3600.0 + number(3, 2) * 60.0 + number(6, 2) + number(9, 3) / 1000.0;
}

// Reads a file forward in chunks and hands out each line's start and first bytes.
class LineScanner {
 public:
  LineScanner(const StorageFile& file, std::int64_t from, std::int64_t to) : file_(file), position_(from), end_(to) {}

  // Calls `visit(offsetInRange, head, headSize)` per line until it answers true. Returns the
  // answer, or an error when reading fails.
  template <class Visit>
  std::expected<bool, int> scan(Visit visit) {
    std::array<char, 64 * 1024> buffer;
    const std::int64_t origin = position_;
    std::int64_t lineStart = position_;
    std::size_t headSize = 0;
    std::array<char, 14> head{};
    bool lineOpen = false;
    while (position_ < end_) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end_ - position_, buffer.size()));
      const auto read = file_.readAt(position_, std::span(buffer.data(), want));
      if (!read) return std::unexpected(read.error().systemError);
      const auto got = static_cast<std::int64_t>(*read);
      if (got == 0) break;  // the file is shorter than expected: scan what is there
      const char* data = buffer.data();
      std::size_t i = 0;
      const auto size = *read;
      while (i < size) {
        if (!lineOpen) {
          lineOpen = true;
          lineStart = position_ + static_cast<std::int64_t>(i);
          headSize = 0;
        }
        const void* found = std::memchr(data + i, '\n', size - i);
        const std::size_t stop = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
        const std::size_t take = std::min(stop - i, head.size() - headSize);
        std::memcpy(head.data() + headSize, data + i, take);
        headSize += take;
        if (!found) {
          i = size;
          break;
        }
        lineOpen = false;
        if (visit(lineStart - origin, head.data(), headSize)) return true;
        i = stop + 1;
      }
      position_ += got;
    }
    if (lineOpen && visit(lineStart - origin, head.data(), headSize)) return true;
    return false;
  }

 private:
  const StorageFile& file_;
  std::int64_t position_;
  std::int64_t end_;
};

}  // namespace

LogLine LogLine::own(double date, std::string_view text) {
  std::string line = LogDateFormat::lineStamp(date);
  line.reserve(line.size() + 3 + text.size());
  line += "  ";
  line += text;
  line += '\n';
  return LogLine{date, std::move(line)};
}

MergedLogFile::MergedLogFile(std::filesystem::path url, StorageFile file) : url_(std::move(url)), file_(std::move(file)) {}

MergedLogFile::~MergedLogFile() = default;

std::expected<std::unique_ptr<MergedLogFile>, std::error_code> MergedLogFile::create(
    std::filesystem::path url, std::string_view header, double startDate, std::optional<std::int64_t> systemBudget) {
  auto opened = StorageFile::create(url, 0600);
  if (!opened) return std::unexpected(std::error_code(opened.error().systemError, std::generic_category()));
  // A replaced file is a new one: it does not keep a wider old mode.
  (void)opened->setMode(0600);
  std::unique_ptr<MergedLogFile> file(new MergedLogFile(std::move(url), std::move(*opened)));
  if (!file->writeAt(0, header, 0)) return std::unexpected(std::error_code(EIO, std::generic_category()));
  const auto headerLength = static_cast<std::int64_t>(header.size());
  file->headerEnd_ = headerLength;
  file->bytesWritten_ = headerLength;
  file->settledOffset_ = headerLength;
  file->systemBudget_ = systemBudget;
  file->index_.push_back(Checkpoint{startDate, headerLength});
  return file;
}

bool MergedLogFile::writeAt(std::int64_t offset, std::string_view bytes, std::int64_t fallbackSize) {
  if (!file_) return false;
  if (!file_.writeAt(offset, bytes)) {
    // Keep the file as the counters describe it rather than with half a line in it.
    truncateTo(fallbackSize);
    return false;
  }
  return true;
}

void MergedLogFile::truncateTo(std::int64_t size) {
  if (file_) (void)file_.truncate(size);  // a failure leaves extra bytes; nothing better to do
}

void MergedLogFile::appendLive(const std::vector<LogLine>& lines) {
  if (!file_ || lines.empty()) return;
  std::string joined;
  joined.reserve(static_cast<std::size_t>(length(lines)));
  appendTexts(joined, lines);
  if (!writeAt(bytesWritten_, joined, bytesWritten_)) return;
  bytesWritten_ += static_cast<std::int64_t>(joined.size());
  if (systemDropped_) {
    // No frameworks' lines will come to be merged among them: they are final at once.
    settledOffset_ = bytesWritten_;
  } else {
    tail_.insert(tail_.end(), lines.begin(), lines.end());
  }
}

MergedLogFile::MergeResult MergedLogFile::writeBudgetLineAndNote(const Note& note, bool budgetLine) {
  std::string text;
  if (budgetLine) {
    text = "—— past " + std::to_string(*systemBudget_ / 1'048'576) +
           " MB · keeping Tavrel's own entries only from here ——\n";
  }
  if (note) text += note(ourTotal, systemTotal);
  if (!text.empty() && writeAt(bytesWritten_, text, bytesWritten_)) {
    bytesWritten_ += static_cast<std::int64_t>(text.size());
  }
  settledOffset_ = bytesWritten_;
  return {};
}

MergedLogFile::MergeResult MergedLogFile::merge(const std::vector<LogLine>& system, double through,
                                                const Note& note) {
  if (!file_) return {};
  if (systemDropped_) return writeBudgetLineAndNote(note, false);
  if (systemBudget_ && bytesWritten_ >= *systemBudget_) {
    // The tail's lines stay where they are, in arrival order: the file keeps own lines only.
    systemDropped_ = true;
    settledOffset_ = bytesWritten_;
    tail_.clear();
    return writeBudgetLineAndNote(note, true);
  }

  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < tail_.size(); ++i) {
    if (tail_[i].date <= through) picked.push_back(i);
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [&](std::size_t a, std::size_t b) { return tail_[a].date < tail_[b].date; });

  bool inPlace = true;
  for (std::size_t k = 0; k < picked.size(); ++k) inPlace = inPlace && picked[k] == k;
  if (system.empty() && !note && inPlace) {
    for (std::size_t k = 0; k < picked.size(); ++k) settledOffset_ += static_cast<std::int64_t>(tail_[k].text.size());
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(picked.size()));
    recordCheckpoint(through);
    return {static_cast<std::int64_t>(picked.size()), 0};
  }

  systemTotal += static_cast<std::int64_t>(system.size());
  std::vector<LogLine> keep;
  for (const auto& line : tail_) {
    if (line.date > through) keep.push_back(line);
  }

  std::string block;
  std::size_t own = 0, framework = 0;
  while (own < picked.size() && framework < system.size()) {
    if (tail_[picked[own]].date <= system[framework].date) {
      block += tail_[picked[own++]].text;
    } else {
      block += system[framework++].text;
    }
  }
  for (; own < picked.size(); ++own) block += tail_[picked[own]].text;
  for (; framework < system.size(); ++framework) block += system[framework].text;
  if (note) block += note(ourTotal, systemTotal);

  const auto blockLength = static_cast<std::int64_t>(block.size());
  const std::int64_t restLength = length(keep);
  std::string bytes = std::move(block);
  appendTexts(bytes, keep);
  if (!writeAt(settledOffset_, bytes, settledOffset_)) {
    // The old tail may be half overwritten: cut it off so the file ends at its last final byte.
    bytesWritten_ = settledOffset_;
    tail_.clear();
    return {};
  }
  settledOffset_ += blockLength;
  bytesWritten_ = settledOffset_ + restLength;
  truncateTo(bytesWritten_);
  tail_ = std::move(keep);
  recordCheckpoint(through);
  return {static_cast<std::int64_t>(picked.size()), blockLength + restLength};
}

void MergedLogFile::recordCheckpoint(double settle) {
  if (settle >= index_.back().date + checkpointSpacing) index_.push_back(Checkpoint{settle, settledOffset_});
}

void MergedLogFile::close(std::string_view closing) {
  if (!file_) return;
  if (writeAt(bytesWritten_, closing, bytesWritten_)) bytesWritten_ += static_cast<std::int64_t>(closing.size());
  settledOffset_ = bytesWritten_;
  tail_.clear();
  (void)file_.close();  // a failure to close is of no further use to anyone
}

std::vector<LogLine> MergedLogFile::closeReturningTail(std::string_view closing) {
  if (!file_) return {};
  std::vector<LogLine> taken = std::move(tail_);
  tail_.clear();
  truncateTo(settledOffset_);
  bytesWritten_ = settledOffset_;
  close(closing);
  return taken;
}

std::int64_t MergedLogFile::offsetOfFirstLineAtOrAfter(double target) const {
  std::int64_t start = headerEnd_;
  double anchor = index_.front().date;
  for (auto entry = index_.rbegin(); entry != index_.rend(); ++entry) {
    if (entry->date <= target) {
      start = entry->offset;
      anchor = entry->date;
      break;
    }
  }

  const auto reader = StorageFile::openForReading(url_);
  if (!reader) return start;
  double day = LogDateFormat::startOfLocalDay(anchor);
  std::int64_t found = -1;
  LineScanner scanner(*reader, start, bytesWritten_);
  const auto scanned = scanner.scan([&](std::int64_t position, const char* head, std::size_t size) {
    const auto seconds = timeOfDay(head, size);
    if (!seconds) return false;
    double t = day + *seconds;
    if (t < anchor - 43'200.0) {
      // Stamps carry no date: a jump back of more than 12 h is the next day's first line.
      day = LogDateFormat::startOfNextLocalDay(day);
      t = day + *seconds;
    }
    anchor = t;
    if (t < target) return false;
    found = position;
    return true;
  });
  if (!scanned) return start;
  return *scanned ? start + found : bytesWritten_;
}

}  // namespace tavrel
