#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/executor.h"
#include "host/displays/output_dimmer.h"
#include "host/ports/desktop_services.h"

namespace tavrel {

// The privacy curtain of an X session. Every window is in the frame buffer that the capture
// reads, so no panel can cover the screen without covering the clients' picture too; instead
// every lit output is darkened to black through its scan-out table (the frame buffer, and so
// the clients' video, keeps the real desktop). For the same reason no caption is drawn: any
// pixel a person could read is a pixel the capture reads, and the black table hides it anyway.
// Main actor only.
class GammaCurtainOverlay final : public CurtainOverlayService,
                                  public std::enable_shared_from_this<GammaCurtainOverlay> {
 public:
  static std::shared_ptr<GammaCurtainOverlay> make(Executor& mainActor, std::shared_ptr<OutputDimmer> dimmer);

  void show(std::uint32_t captureDisplay, bool liftsOnLocalUse, const Caption& caption) override;
  void hide() override;
  bool isShowing() const override { return showing_; }

  // What the last show asked for; the session lifts a curtain that lifts on local use.
  bool liftsOnLocalUse() const { return liftsOnLocalUse_; }
  const Caption& caption() const { return caption_; }

 private:
  GammaCurtainOverlay(Executor& mainActor, std::shared_ptr<OutputDimmer> dimmer);
  void screensChanged();
  std::string coveredDescription() const;

  Executor& mainActor_;
  std::shared_ptr<OutputDimmer> dimmer_;
  std::optional<std::uint32_t> captureDisplayID_;
  bool liftsOnLocalUse_ = false;
  Caption caption_;
  std::vector<DisplayID> covered_;
  bool showing_ = false;
};

}  // namespace tavrel
