#include <gtest/gtest.h>

#include "core/logging/diagnostics_log_exporter.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

struct SteppedClock final : Clock {
  double wall = 800'000'000.0;
  double wallNow() const override { return wall; }
  double monotonicNow() const override { return wall; }
  double continuousNow() const override { return wall; }
};

TEST(DiagnosticsMarker, FirstReadStoresTheMomentAndLaterReadsKeepIt) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  SteppedClock clock;
  const double first = DiagnosticsLogExporter::sessionMarker(defaults, clock);
  clock.wall += 1.0;
  EXPECT_EQ(DiagnosticsLogExporter::sessionMarker(defaults, clock), first);
  EXPECT_EQ(UserDefaults().dateValue(DiagnosticsLogExporter::markerKey), first);  // persisted
}

TEST(DiagnosticsMarker, AValueOfAnotherTypeIsReplacedByNow) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  SteppedClock clock;
  for (auto store : {+[](UserDefaults& d) { (void)d.setDouble(DiagnosticsLogExporter::markerKey, 5.0); },
                     +[](UserDefaults& d) { (void)d.setString(DiagnosticsLogExporter::markerKey, "yesterday"); }}) {
    store(defaults);
    clock.wall += 10.0;
    EXPECT_EQ(DiagnosticsLogExporter::sessionMarker(defaults, clock), clock.wall);
  }
}

TEST(DiagnosticsMarker, BeginRunReplacesTheMarker) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  SteppedClock clock;
  DiagnosticsLogExporter::sessionMarker(defaults, clock);
  clock.wall += 60.0;
  DiagnosticsLogExporter::beginRun(defaults, clock);
  clock.wall += 5.0;
  EXPECT_EQ(DiagnosticsLogExporter::sessionMarker(defaults, clock), clock.wall - 5.0);
}

}  // namespace
}  // namespace tavrel
