#include "core/logging/merged_log_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "tests/support/scoped_time_zone.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::kBerlinTime;
using testing::kUtc;
using testing::localDate;
using testing::ScopedTimeZone;
using testing::TempDir;

constexpr std::string_view kHeader = "Tavrel test log\n\n";

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lines stamped on 2026-03-01 in the pinned zone, `second` after 10:00:00.
double at(double second) { return localDate(2026, 3, 1, 10, 0, second); }
LogLine own(double second, std::string_view text) { return LogLine::own(at(second), text); }
LogLine framework(double second, std::string_view text) { return LogLine::own(at(second), text); }

class MergedLogFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<MergedLogFile> make(std::optional<std::int64_t> budget = std::nullopt, double start = at(0)) {
    auto file = MergedLogFile::create(dir_ / "test.log", kHeader, start, budget);
    EXPECT_TRUE(file.has_value());
    return file ? std::move(*file) : nullptr;
  }
  std::string body() { return slurp(dir_ / "test.log").substr(kHeader.size()); }
  static std::int64_t size(const std::vector<LogLine>& lines) {
    std::int64_t n = 0;
    for (const auto& l : lines) n += static_cast<std::int64_t>(l.text.size());
    return n;
  }

  ScopedTimeZone zone_{kUtc};
  TempDir dir_;
};

TEST_F(MergedLogFileTest, CreationWritesTheHeaderAndStartsTheIndex) {
  std::ofstream(dir_ / "test.log") << "old contents that must go";
  auto file = make(std::nullopt, at(-2));
  ASSERT_TRUE(file);
  const auto headerLength = static_cast<std::int64_t>(kHeader.size());
  EXPECT_EQ(slurp(dir_ / "test.log"), kHeader);
  EXPECT_EQ(file->headerEnd(), headerLength);
  EXPECT_EQ(file->bytesWritten(), headerLength);
  EXPECT_EQ(file->settledOffset(), headerLength);
  EXPECT_EQ(file->index(), (std::vector<MergedLogFile::Checkpoint>{{at(-2), headerLength}}));
  EXPECT_EQ(std::filesystem::status(dir_ / "test.log").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto missing = MergedLogFile::create(dir_ / "no-such-folder" / "x.log", kHeader, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(MergedLogFileTest, OwnLinesAreStampedAndLandAtOnce) {
  EXPECT_EQ(own(1.25, "TavrelMac: hello").text, "10:00:01.250  TavrelMac: hello\n");
  auto file = make();
  file->ourTotal += 2;
  file->appendLive({own(1, "a"), own(2, "b")});
  EXPECT_EQ(body(), "10:00:01.000  a\n10:00:02.000  b\n");
  EXPECT_EQ(file->tail().size(), 2u);
  EXPECT_EQ(file->settledOffset(), file->headerEnd());
  EXPECT_EQ(file->bytesWritten(), file->headerEnd() + size(file->tail()));
}

TEST_F(MergedLogFileTest, MergesPlaceFrameworkLinesAmongOwnLinesByDate) {
  struct Case {
    const char* name;
    std::vector<LogLine> tail;
    std::vector<LogLine> system;
    double through;
    std::string expected;
    std::int64_t settled;
    std::size_t tailLeft;
  };
  const std::vector<Case> cases = {
      {"tail newer than the settle date, nothing else",
       {own(7, "o7")}, {}, 5, "10:00:07.000  o7\n", 0, 1},
      {"out-of-order tail is rewritten in date order",
       {own(2, "o2"), own(1, "o1")}, {}, 5, "10:00:01.000  o1\n10:00:02.000  o2\n", 2, 0},
      {"own line first on equal dates",
       {own(3, "own")}, {framework(3, "fw")}, 5, "10:00:03.000  own\n10:00:03.000  fw\n", 1, 0},
      {"framework lines before, between and after the settle date; newer own lines stay last",
       {own(2, "o2"), own(4, "o4"), own(9, "o9")},
       {framework(1, "f1"), framework(3, "f3"), framework(6, "f6")},
       5,
       "10:00:01.000  f1\n10:00:02.000  o2\n10:00:03.000  f3\n10:00:04.000  o4\n10:00:06.000  f6\n10:00:09.000  o9\n",
       2, 1},
  };
  for (const auto& c : cases) {
    auto file = make();
    file->appendLive(c.tail);
    const std::int64_t settledBefore = file->settledOffset();
    const auto result = file->merge(c.system, at(c.through));
    EXPECT_EQ(body(), c.expected) << c.name;
    EXPECT_EQ(result.settled, c.settled) << c.name;
    const bool rewritten = !c.system.empty() || std::string(c.name).starts_with("out-of-order");
    EXPECT_EQ(result.rewrote, rewritten ? file->bytesWritten() - settledBefore : 0) << c.name;
    EXPECT_EQ(file->tail().size(), c.tailLeft) << c.name;
    EXPECT_EQ(file->systemTotal, static_cast<std::int64_t>(c.system.size())) << c.name;
    // The unsettled bytes are exactly the tail's texts.
    EXPECT_EQ(file->bytesWritten() - file->settledOffset(), size(file->tail())) << c.name;
    EXPECT_EQ(file->bytesWritten(), static_cast<std::int64_t>(kHeader.size() + c.expected.size())) << c.name;
  }
}

TEST_F(MergedLogFileTest, InOrderOwnLinesSettleWithoutWriting) {
  auto file = make();
  file->appendLive({own(1, "a"), own(2, "b"), own(8, "c")});
  const std::string before = body();
  const auto result = file->merge({}, at(5));
  EXPECT_EQ(result, (MergedLogFile::MergeResult{2, 0}));
  EXPECT_EQ(body(), before);
  EXPECT_EQ(file->settledOffset(), file->headerEnd() + size({own(1, "a"), own(2, "b")}));
  EXPECT_EQ(file->tail(), (std::vector<LogLine>{own(8, "c")}));
}

TEST_F(MergedLogFileTest, NoteSeesTotalsAfterThisMergeAndFollowsTheSettledLines) {
  auto file = make();
  file->ourTotal = 2;
  file->appendLive({own(1, "a"), own(9, "late")});
  std::pair<std::int64_t, std::int64_t> seen;
  const auto result = file->merge({framework(2, "f")}, at(5), [&](std::int64_t ours, std::int64_t system) {
    seen = {ours, system};
    return "—— checkpoint ——\n";
  });
  EXPECT_EQ(seen, (std::pair<std::int64_t, std::int64_t>{2, 1}));
  EXPECT_EQ(body(), "10:00:01.000  a\n10:00:02.000  f\n—— checkpoint ——\n10:00:09.000  late\n");
  EXPECT_EQ(result.settled, 1);
  EXPECT_EQ(file->settledOffset(), file->bytesWritten() - size({own(9, "late")}));
}

TEST_F(MergedLogFileTest, SpentBudgetKeepsOwnLinesOnly) {
  auto file = make(kSessionLogSystemBudget);
  // Appends may take the file past the budget; only a merge looks at it.
  const std::string big(static_cast<std::size_t>(kSessionLogSystemBudget), 'x');
  file->appendLive({LogLine{at(1), big + "\n"}, own(2, "pending")});
  file->systemTotal = 7;
  const auto result = file->merge({framework(1.5, "dropped")}, at(5), [](std::int64_t ours, std::int64_t system) {
    return "note " + std::to_string(ours) + "/" + std::to_string(system) + "\n";
  });
  EXPECT_EQ(result, (MergedLogFile::MergeResult{0, 0}));
  EXPECT_TRUE(file->systemDropped());
  EXPECT_EQ(file->systemTotal, 7);  // the discarded lines are not counted
  const std::string budgetLine = "—— past 16 MB · keeping Tavrel's own entries only from here ——\n";
  EXPECT_TRUE(body().ends_with("10:00:02.000  pending\n" + budgetLine + "note 0/7\n"));
  EXPECT_TRUE(file->tail().empty());
  EXPECT_EQ(file->settledOffset(), file->bytesWritten());

  file->appendLive({own(6, "after")});
  EXPECT_EQ(file->settledOffset(), file->bytesWritten());
  EXPECT_TRUE(file->tail().empty());
  const auto later = file->merge({framework(6.5, "also dropped")}, at(10), [](std::int64_t, std::int64_t) {
    return std::string("later note\n");
  });
  EXPECT_EQ(later, (MergedLogFile::MergeResult{0, 0}));
  EXPECT_TRUE(body().ends_with(budgetLine + "note 0/7\n10:00:06.000  after\nlater note\n"));
  EXPECT_EQ(body().find("dropped"), std::string::npos);
  EXPECT_EQ(file->merge({framework(11, "x")}, at(12)), (MergedLogFile::MergeResult{0, 0}));
  EXPECT_TRUE(body().ends_with("later note\n"));
}

TEST_F(MergedLogFileTest, BudgetIsCheckedOnlyAtTheStartOfAMerge) {
  const std::int64_t budget = static_cast<std::int64_t>(kHeader.size()) + 40;
  auto small = make(budget);
  small->appendLive({own(1, "a")});  // 16 bytes: under the budget
  small->merge({framework(2, "f")}, at(5));
  EXPECT_FALSE(small->systemDropped());
  small->appendLive({own(6, "pushes the file past its budget")});
  small->merge({framework(7, "fw")}, at(8));
  EXPECT_TRUE(small->systemDropped());
  EXPECT_TRUE(body().ends_with("past 0 MB · keeping Tavrel's own entries only from here ——\n"));

  auto unlimited = MergedLogFile::create(dir_ / "free.log", kHeader, at(0));
  ASSERT_TRUE(unlimited);
  (*unlimited)->appendLive({LogLine{at(1), std::string(1 << 20, 'y') + "\n"}});
  (*unlimited)->merge({framework(2, "kept")}, at(5));
  EXPECT_FALSE((*unlimited)->systemDropped());
  EXPECT_TRUE(slurp(dir_ / "free.log").ends_with("10:00:02.000  kept\n"));
}

TEST_F(MergedLogFileTest, ClosingReturnsTheUnsettledTailForTheNextFile) {
  auto file = make();
  file->appendLive({own(1, "settled")});
  file->merge({}, at(1));
  const std::vector<LogLine> tail = {own(3, "t1"), own(2, "t2"), own(4, "t3")};
  file->appendLive(tail);
  EXPECT_EQ(file->closeReturningTail("—— continued ——\n"), tail);
  EXPECT_EQ(body(), "10:00:01.000  settled\n—— continued ——\n");
  EXPECT_TRUE(file->isClosed());
  EXPECT_EQ(file->bytesWritten(), static_cast<std::int64_t>(slurp(dir_ / "test.log").size()));

  file->appendLive({own(5, "ignored")});
  file->merge({framework(5, "ignored")}, at(6));
  file->close("ignored");
  EXPECT_EQ(body(), "10:00:01.000  settled\n—— continued ——\n");

  auto plain = make();
  plain->appendLive({own(1, "x")});
  plain->close("—— run ended ——\n");
  EXPECT_EQ(body(), "10:00:01.000  x\n—— run ended ——\n");
  EXPECT_EQ(plain->settledOffset(), plain->bytesWritten());
  EXPECT_TRUE(plain->tail().empty());
}

TEST_F(MergedLogFileTest, IndexEntriesAreAtLeastFiveSecondsApart) {
  auto file = make(std::nullopt, at(-2));  // 09:59:58
  file->appendLive({own(-1, "a")});
  file->merge({}, at(0));
  file->appendLive({own(1, "b")});
  file->merge({}, at(3));
  const std::int64_t afterSecond = file->settledOffset();
  file->appendLive({own(4, "c")});
  file->merge({framework(5, "f")}, at(6));
  const auto headerLength = static_cast<std::int64_t>(kHeader.size());
  EXPECT_EQ(file->index(), (std::vector<MergedLogFile::Checkpoint>{{at(-2), headerLength}, {at(3), afterSecond}}));
}

TEST_F(MergedLogFileTest, FindsTheFirstLineAtOrAfterATime) {
  auto file = make(std::nullopt, at(-2));
  file->appendLive({own(1, "a"), own(4, "b")});
  file->merge({LogLine{at(2), "no stamp on this line\n"}}, at(5));
  file->appendLive({own(8, "c"), own(9, "d")});
  const auto h = file->headerEnd();
  const std::int64_t a = h, b = a + 16 + 22, c = b + 16, d = c + 16;
  EXPECT_EQ(body().substr(static_cast<std::size_t>(b - h), 16), "10:00:04.000  b\n");
  struct Case {
    double target;
    std::int64_t offset;
  };
  for (auto k : {Case{-100, a}, Case{1, a}, Case{1.001, b}, Case{4, b}, Case{5, c}, Case{8.5, d}, Case{9, d},
                 Case{9.001, file->bytesWritten()}}) {
    EXPECT_EQ(file->offsetOfFirstLineAtOrAfter(at(k.target)), k.offset) << k.target;
  }
  // The index entry at 10:00:05 is the scan's start, and it still works once closed.
  ASSERT_EQ(file->index().size(), 2u);
  file->close("end\n");
  EXPECT_EQ(file->offsetOfFirstLineAtOrAfter(at(8.5)), d);

  // An unreadable file gives the index's start offset, which is never past the wanted line.
  std::filesystem::remove(dir_ / "test.log");
  EXPECT_EQ(file->offsetOfFirstLineAtOrAfter(at(8.5)), file->index().back().offset);
  EXPECT_EQ(file->offsetOfFirstLineAtOrAfter(at(1)), h);
}

TEST_F(MergedLogFileTest, StampsAfterMidnightBelongToTheNextDay) {
  ScopedTimeZone berlin(kBerlinTime);
  const double lateNight = localDate(2026, 3, 1, 23, 59, 58.5);
  const double afterMidnight = localDate(2026, 3, 2, 0, 0, 1.25);
  auto file = make(std::nullopt, localDate(2026, 3, 1, 23, 59, 50));
  file->appendLive({LogLine::own(lateNight, "before"), LogLine::own(afterMidnight, "after")});
  EXPECT_EQ(body(), "23:59:58.500  before\n00:00:01.250  after\n");
  const std::int64_t second = file->headerEnd() + 21;
  EXPECT_EQ(file->offsetOfFirstLineAtOrAfter(localDate(2026, 3, 2, 0, 0, 0.1)), second);
  EXPECT_EQ(file->offsetOfFirstLineAtOrAfter(localDate(2026, 3, 1, 23, 59, 59)), second);
  EXPECT_EQ(file->offsetOfFirstLineAtOrAfter(localDate(2026, 3, 1, 23, 59, 58)), file->headerEnd());
  EXPECT_EQ(file->offsetOfFirstLineAtOrAfter(localDate(2026, 3, 2, 0, 0, 2)), file->bytesWritten());
}

TEST_F(MergedLogFileTest, ScanCrossesReadChunksAndFindsAnUnterminatedLastLine) {
  auto file = make();
  std::vector<LogLine> lines;
  for (int i = 0; i < 6000; ++i) lines.push_back(own(i * 0.01, "line " + std::to_string(i) + std::string(i % 13, '.')));
  lines.push_back(LogLine{at(61), "10:01:01.000 no line feed"});
  file->appendLive(lines);
  std::int64_t expected = file->headerEnd();
  for (int i = 0; i < 4321; ++i) expected += static_cast<std::int64_t>(lines[static_cast<std::size_t>(i)].text.size());
  EXPECT_EQ(file->offsetOfFirstLineAtOrAfter(at(43.205)), expected);
  EXPECT_EQ(file->offsetOfFirstLineAtOrAfter(at(60.5)), file->bytesWritten() - 25);
}

// A file-size limit makes writes fail the way a full disk does, without needing one.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST_F(MergedLogFileTest, FailedWritesLeaveTheFileAsItsCountersDescribeIt) {
  auto file = make();
  file->appendLive({own(1, "a")});
  file->merge({}, at(1));
  file->appendLive({own(2, "b")});
  const std::string settledAndTail = body();
  {
    FileSizeLimit limit(static_cast<rlim_t>(file->bytesWritten() + 20));
    file->appendLive({own(3, "this line does not fit under the limit")});
    EXPECT_EQ(body(), settledAndTail);
    EXPECT_EQ(file->tail(), (std::vector<LogLine>{own(2, "b")}));

    // A rewrite that fails part-way must not leave half a tail behind: the file ends at its
    // last settled byte and the counters say so.
    const auto result = file->merge({framework(1.5, "a framework line too long to fit")}, at(5));
    EXPECT_EQ(result, (MergedLogFile::MergeResult{0, 0}));
    EXPECT_EQ(body(), "10:00:01.000  a\n");
    EXPECT_EQ(file->bytesWritten(), file->settledOffset());
    EXPECT_TRUE(file->tail().empty());
  }
  file->appendLive({own(6, "c")});
  file->close("end\n");
  EXPECT_EQ(body(), "10:00:01.000  a\n10:00:06.000  c\nend\n");
  EXPECT_EQ(file->bytesWritten(), static_cast<std::int64_t>(slurp(dir_ / "test.log").size()));
}

}  // namespace
}  // namespace tavrel
