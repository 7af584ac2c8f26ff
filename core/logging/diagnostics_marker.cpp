#include "core/logging/diagnostics_log_exporter.h"

namespace tavrel {

void DiagnosticsLogExporter::beginRun(UserDefaults& defaults, const Clock& clock) {
  // A write failure leaves the old marker; the logs then reach back a little further, which is
  // harmless.
  (void)defaults.setDate(markerKey, clock.wallNow());
}

void DiagnosticsLogExporter::beginRun() {
  UserDefaults defaults;
  beginRun(defaults, Clock::system());
}

double DiagnosticsLogExporter::sessionMarker(UserDefaults& defaults, const Clock& clock) {
  if (auto stored = defaults.dateValue(markerKey)) return *stored;
  const double now = clock.wallNow();
  (void)defaults.setDate(markerKey, now);
  return now;
}

double DiagnosticsLogExporter::sessionMarker() {
  UserDefaults defaults;
  return sessionMarker(defaults, Clock::system());
}

}  // namespace tavrel
