#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/executor.h"
#include "platform/display/gamma_guard.h"
#include "platform/display/output_gamma.h"

namespace tavrel {

// Who darkens the outputs: the curtain and the display fade hold levels of their own, and the
// outputs show the darkest level held.
enum class DimHolder : std::uint8_t { curtain, fade };

// Darkens the lit outputs through their scan-out tables while the frame buffer, and so the
// capture, keeps drawing the real desktop. The tables as they were before the first hold are
// kept, in memory and in the guard's file, and put back exactly when the last hold goes, when
// the dimmer is destroyed, or at the next start after a crash (`repairLeftBehind`). While held
// it looks at the tables four times a second: an output lit since then is saved and darkened
// too, and a table another program changed is darkened again. Main actor only.
class OutputDimmer : public std::enable_shared_from_this<OutputDimmer> {
 public:
  static constexpr double kWatchInterval = 0.25;

  struct Environment {
    Executor& mainActor;
    std::shared_ptr<OutputGamma> gamma;
    // Null: nothing is kept for a repair after a crash.
    std::shared_ptr<GammaGuard> guard;
  };
  static std::shared_ptr<OutputDimmer> make(Environment environment);
  ~OutputDimmer();
  OutputDimmer(const OutputDimmer&) = delete;
  OutputDimmer& operator=(const OutputDimmer&) = delete;

  // Puts back the tables a run that ended without restoring them left dark; how many. Before
  // the first hold, from any one thread.
  int repairLeftBehind();
  // `level` 0 shows black, 1 the saved tables. False when there is no lit output to darken.
  bool hold(DimHolder holder, double level);
  void release(DimHolder holder);
  bool isHeld() const { return !holds_.empty(); }
  // The displays of the darkened outputs, ascending.
  std::vector<DisplayID> darkenedDisplays() const;
  // The set of darkened displays changed while held (an output lit or went dark).
  std::function<void()> onOutputsChanged;

 private:
  explicit OutputDimmer(Environment environment);
  double level() const;
  void apply();
  void watch();
  void scheduleWatch();
  void restoreAll();
  void keepGuard();

  Executor& mainActor_;
  std::shared_ptr<OutputGamma> gamma_;
  std::shared_ptr<GammaGuard> guard_;
  std::map<DimHolder, double> holds_;
  // By CRTC: the table before darkening, and the one last written.
  std::map<std::uint32_t, GammaOutput> saved_;
  std::map<std::uint32_t, GammaRamp> written_;
  // CRTCs whose table another program changed during this hold: said once each.
  std::set<std::uint32_t> toldChanged_;
  TimerHandle watchTimer_;
};

}  // namespace tavrel
