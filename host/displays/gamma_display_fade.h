#pragma once

#include <memory>
#include <string>

#include "base/executor.h"
#include "host/displays/output_dimmer.h"
#include "host/ports/client_services.h"

namespace tavrel {

// Fades every lit output to black and back through the scan-out tables, under a reservation
// that ends by itself after `kLongestReservation` so that a fade nobody ends never leaves the
// screens dark. Steps run on the main actor.
class GammaDisplayFade final : public HostDisplayFade, public std::enable_shared_from_this<GammaDisplayFade> {
 public:
  static constexpr double kFadeSeconds = 0.28;
  static constexpr int kSteps = 14;
  static constexpr double kLongestReservation = 15.0;

  static std::shared_ptr<GammaDisplayFade> make(Executor& mainActor, std::shared_ptr<OutputDimmer> dimmer);

  void fadeOut(const std::string& reason) override;
  void fadeIn() override;

  bool isReserved() const { return reserved_; }
  // The level the outputs are at now: 1 clear, 0 black.
  double level() const { return level_; }

 private:
  GammaDisplayFade(Executor& mainActor, std::shared_ptr<OutputDimmer> dimmer)
      : mainActor_(mainActor), dimmer_(std::move(dimmer)) {}
  void animate(double target);
  void step(double from, double target, int index);

  Executor& mainActor_;
  std::shared_ptr<OutputDimmer> dimmer_;
  bool reserved_ = false;
  std::string reason_;
  double reservedAt_ = 0;
  double level_ = 1.0;
  TimerHandle stepTimer_;
  TimerHandle expiry_;
};

}  // namespace tavrel
