#pragma once

#include <string_view>

#include "base/clock.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

// Static operations around the diagnostic logs: the marker that says from when on the logs are
// of interest (the later of this launch and the user's last clear).
class DiagnosticsLogExporter {
 public:
  static constexpr std::string_view markerKey = "quolm.tavrel.diagnosticsLogMarker";

  // Stores now as the marker. Called once at launch.
  static void beginRun();
  static void beginRun(UserDefaults& defaults, const Clock& clock);

  // The stored marker; when none is stored (or the value is not a date), stores now and
  // returns it. Dates are seconds since 2001-01-01 UTC.
  static double sessionMarker();
  static double sessionMarker(UserDefaults& defaults, const Clock& clock);

  DiagnosticsLogExporter() = delete;
};

}  // namespace tavrel
