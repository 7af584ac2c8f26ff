#include <gtest/gtest.h>

#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/tavrel_log_tee.h"
#include "platform/logstore/sim/fake_log_store.h"
#include "tests/support/scoped_time_zone.h"

namespace tavrel {
namespace {

using Slice = DiagnosticsLogExporter::LogSlice;
using Parameters = DiagnosticsLogExporter::SliceParameters;

const double T = testing::utcDate(2026, 3, 1, 9, 41, 7);

LogStoreEntry system(double date, std::string message, std::uint64_t thread = 7,
                     std::string subsystem = "com.example.kit") {
  return LogStoreEntry{date, true, std::move(subsystem), thread, std::move(message)};
}
LogStoreEntry own(double date, std::string message) { return system(date, std::move(message), 7, "quolm.tavrel"); }

Parameters exportParameters(double from) {
  return Parameters{.from = from, .includeSystem = true, .includeOurs = true, .foldSameMessages = true, .label = "export"};
}
Parameters walkParameters(double from, std::int64_t skip = 0, std::optional<double> until = std::nullopt) {
  return Parameters{.from = from,
                    .skipAtFrom = skip,
                    .includeSystem = true,
                    .includeOurs = false,
                    .until = until,
                    .collectLines = true,
                    .label = "append"};
}

TEST(SystemLogSlices, NoiseFilter) {
  struct Case {
    std::string subsystem, message;
    bool noise;
  };
  const Case cases[] = {
      {"com.example.haptics", "x CHHapticEngine.mm:412 something", true},
      {"", "played feedback <UIImpact>", true},
      {"", "Bundle: CFBundle 0x1 loaded", true},
      {"", "Execution of the command buffer was aborted (x)", true},
      {"", "state 'ProcessInfo.SuddenTermination' changed", true},
      {"", "state ProcessInfo.SuddenTermination changed", false},  // the quotes are part of it
      {"", "nw_flow_add_write_request [C1]", true},
      {"", "a nw_flow_add_write_request", false},                  // only at the start
      {"com.apple.UIKit", "Sending UIEvent type: 0", true},
      {"com.apple.UIKit", "Evaluating dispatch of UIEvent", true},
      {"com.apple.uikit", "Sending UIEvent type: 0", false},        // case-sensitive
      {"com.example.kit", "Sending UIEvent type: 0", false},
      {"", "Played feedback <UIImpact>", false},
      {"", "an ordinary line", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiagnosticsLogExporter::isNoise(c.subsystem, c.message), c.noise) << c.subsystem << " / " << c.message;
  }
}

TEST(SystemLogSlices, RendersFoldsAndCountsForTheExport) {
  testing::ScopedTimeZone utc(testing::kUtc);
  FakeLogStore store;
  store.add(system(T - 5, "before the window"));
  store.add(own(T + 0.120, "Tavrel: first"));
  store.add(system(T + 0.200, "kit says"));
  store.add(system(T + 0.480, "kit says", 9));  // another thread: still the same message
  store.add(system(T + 1.002, "kit says"));
  store.add(system(T + 1.500, "played feedback <x>"));  // noise
  store.add(LogStoreEntry{T + 2.0, false, "", 0, "activity"});
  store.add(system(T + 2.5, "once more"));
  store.add(system(T + 2.6, "repeated at the end"));
  store.add(system(T + 2.7, "repeated at the end"));

  const auto slice = DiagnosticsLogExporter::slice(store, exportParameters(T));
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->text,
            "09:41:07.120  Tavrel: first\n"
            "09:41:07.200  kit says\n"
            "09:41:08.002  … the line above, 2 more times\n"
            "09:41:09.000  activity\n"
            "09:41:09.500  once more\n"
            "09:41:09.600  repeated at the end\n"
            "09:41:09.700  … the line above, 1 more time\n");
  EXPECT_TRUE(slice->lines.empty());
  EXPECT_EQ(slice->ourCount, 1);
  EXPECT_EQ(slice->systemCount, 7);  // folded repeats count, noise does not
  EXPECT_EQ(slice->scanned, 9);      // the store is read from its position for `from`
  EXPECT_EQ(slice->inWindow, 9);
  EXPECT_EQ(slice->highWaterDate, T + 2.6);

  // The cost line goes through the log call.
  bool logged = false;
  for (const auto& line : TavrelLogTee::read(0, 0).lines) {
    logged = logged || line.text.starts_with("Tavrel:logslice export scanned=9 inWindow=9 kept=8 twice=0 ms=");
  }
  EXPECT_TRUE(logged);
}

TEST(SystemLogSlices, WalksCollectOnlyTheFrameworksLinesAndDropExactRepeats) {
  FakeLogStore store;
  store.add(own(T + 1, "Tavrel: mine"));
  store.add(system(T + 2, "same", 1));
  store.add(system(T + 2, "same", 1));  // exact repeat: dropped as twice
  store.add(system(T + 2, "same", 2));  // another thread: kept
  store.add(system(T + 3, "later"));
  const auto slice = DiagnosticsLogExporter::slice(store, walkParameters(T));
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->lines, (std::vector<SystemLogLine>{{T + 2, 1, "same"}, {T + 2, 2, "same"}, {T + 3, 7, "later"}}));
  EXPECT_EQ(slice->twice, 1);
  EXPECT_EQ(slice->ourCount, 0);
  EXPECT_EQ(slice->systemCount, 3);
  EXPECT_TRUE(slice->text.empty());
  EXPECT_EQ(slice->highWaterDate, T + 3);
  EXPECT_EQ(slice->highWaterTailCount, 1);
}

TEST(SystemLogSlices, ContinuesAfterTheEntriesAPreviousSliceReturnedAtItsStart) {
  FakeLogStore store;
  store.add(system(T, "a"));
  store.add(system(T, "b"));
  store.add(system(T, "c"));
  store.add(system(T + 1, "d"));
  const auto first = DiagnosticsLogExporter::slice(store, walkParameters(T - 1, 0, T));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->highWaterDate, T);
  EXPECT_EQ(first->highWaterTailCount, 3);

  const auto next = DiagnosticsLogExporter::slice(store, walkParameters(T, 2));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->lines.size(), 2u);
  EXPECT_EQ(next->lines[0].message, "c");
  EXPECT_EQ(next->lines[1].message, "d");
}

TEST(SystemLogSlices, EmptyAndInvertedWindows) {
  FakeLogStore store;
  store.add(system(T + 1, "a"));
  store.add(system(T + 2, "b"));
  const auto none = DiagnosticsLogExporter::slice(store, walkParameters(T + 5));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scanned, 0);
  EXPECT_FALSE(none->highWaterDate);

  const auto inverted = DiagnosticsLogExporter::slice(store, walkParameters(T, 0, T - 1));
  ASSERT_TRUE(inverted);
  EXPECT_EQ(inverted->scanned, 2);
  EXPECT_EQ(inverted->inWindow, 0);
  EXPECT_TRUE(inverted->lines.empty());
}

TEST(SystemLogSlices, AStoreThatCannotBeReadIsAnError) {
  FakeLogStore store;
  store.setFailure(LogStoreError{LogStoreError::Code::unavailable, "no journal"});
  const auto slice = DiagnosticsLogExporter::slice(store, exportParameters(T));
  ASSERT_FALSE(slice);
  EXPECT_EQ(slice.error().code, LogStoreError::Code::unavailable);
}

}  // namespace
}  // namespace tavrel
