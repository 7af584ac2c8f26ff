#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/display/virtual_displays.h"

struct sd_bus;

namespace tavrel {

class MutterCastSession;
struct MutterConfigLayout;
class VirtualMonitorConsumer;

// Virtual displays on GNOME Wayland: each display is a virtual monitor of the compositor, made
// by a ScreenCast session of its own (RecordVirtual) and kept alive by a PipeWire consumer of
// that session's stream, which asks for the display's size (the compositor gives the monitor
// the size its consumer negotiates) and throws the pictures away. The monitor then stands in
// DisplayConfig like any other, and its id is the one `displays` (a registry over DisplayConfig)
// gives it. Placing, moving and mirroring go through DisplayConfig.ApplyMonitorsConfig
// (temporary: nothing is stored, nobody is asked to confirm); a size change asks the consumer
// for the new size, and the compositor resizes the monitor in place (same connector, same id).
//
// The compositor has its say: regions must touch without overlapping and start at (0, 0) (an
// arrangement reaching further left or up is shifted as a whole), and a mirror must have the
// size of what it mirrors; anything else is kConfigurationIllegal. It also lays the desktop
// out afresh, left to right, whenever a monitor comes, goes or changes size; after our own
// such changes the other monitors are put back where they were when the compositor allows.
//
// A thread watches the sessions and reports a display whose session the compositor ended by
// itself or that ended with the compositor, and one whose PipeWire stream went away (the
// compositor then drops the monitor but keeps the session, so we end it).
class MutterVirtualDisplays final : public VirtualDisplays {
 public:
  // The session bus, or the bus at `busAddress`; PipeWire at `pipewireRemote` (the session's
  // when empty). Null when ScreenCast does not answer.
  static std::unique_ptr<MutterVirtualDisplays> open(std::shared_ptr<DisplayRegistry> displays,
                                                     const std::string& busAddress = {},
                                                     const std::string& pipewireRemote = {});
  ~MutterVirtualDisplays() override;

  bool isAvailable() const override;
  DisplayPixelSize maximumDesktop() const override { return maximum_; }
  std::expected<DisplayID, VirtualDisplayRefusal> create(const VirtualDisplayDescriptor& descriptor, int x,
                                                         int y) override;
  std::vector<DisplayPixelSize> modes(DisplayID id) const override;
  int configure(const std::vector<DisplayConfigurationStep>& steps) override;
  void terminate(DisplayID id) override;
  std::vector<DisplayID> ownDisplays() const override;
  std::optional<std::uint32_t> serial(DisplayID id) const override;

  // How long create, terminate and configure wait for the registry to show what they did: the
  // compositor takes a few hundred milliseconds, and many times that on a loaded machine.
  static constexpr double kSettleSeconds = 10.0;

 private:
  struct Own;
  MutterVirtualDisplays(std::shared_ptr<DisplayRegistry> displays, std::string busAddress,
                        std::string pipewireRemote, sd_bus* config, int wakeFd, DisplayPixelSize maximum);
  // Applies `steps` (already checked) through ApplyMonitorsConfig; the configuration status.
  int arrange(const std::vector<DisplayConfigurationStep>& steps);
  // Asks for `layout` (shifted to start at the origin, with a primary region) and waits until
  // the registry shows it; the configuration status.
  int applyAndSettle(MutterConfigLayout& layout);
  // After the compositor laid the desktop out afresh: the regions of `before` again, without
  // monitors that went, and `added` (when not empty) at (x, y). Whether the compositor took it.
  bool restore(const std::optional<MutterConfigLayout>& before, const std::string& added = {}, int x = 0, int y = 0);
  // Ends one of ours; then the other monitors go back to `before` (now, when none) if they can.
  void dismiss(DisplayID id, std::optional<MutterConfigLayout> before);
  // Asks the consumer of one of ours for `size` and waits until the registry shows it.
  int resize(DisplayID id, DisplayPixelSize size);
  void wake();
  void watch();

  std::shared_ptr<DisplayRegistry> displays_;
  std::string busAddress_;
  std::string pipewireRemote_;
  sd_bus* config_;  // DisplayConfig, on the caller's thread
  int wakeFd_;
  DisplayPixelSize maximum_;
  mutable std::mutex mutex_;
  // Sessions are driven by the watcher with the lock held.
  std::map<DisplayID, std::unique_ptr<Own>> own_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace tavrel
