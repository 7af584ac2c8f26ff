#pragma once

// The rest of what the host asks of its displays: the arrangement (arrange, makeMainDisplay,
// and bringing a display back out of a mirror set), the headless display, the Fill the Screen
// notice and the process-wide display questions.

#include <memory>
#include <string>

#include "host/displays/host_virtual_display.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

class HostDisplayArrangement final : public VirtualDisplayService {
 public:
  explicit HostDisplayArrangement(std::shared_ptr<HostVirtualDisplayPool> pool) : pool_(std::move(pool)) {}
  bool arrange(const std::map<std::uint32_t, Point>& origins, const std::string& reason) override;
  // On X the main display stays where it is; the others move so that it is at (0,0).
  void makeMainDisplay(std::uint32_t displayID, const std::string& reason) override;
  bool unmirror(std::uint32_t displayID) override;

 private:
  std::shared_ptr<HostVirtualDisplayPool> pool_;
};

class HostHeadlessDisplay final : public HeadlessDisplay, public std::enable_shared_from_this<HostHeadlessDisplay> {
 public:
  static std::shared_ptr<HostHeadlessDisplay> make(std::shared_ptr<HostVirtualDisplayPool> pool);
  bool isNeeded() const override;
  Task<bool> build() override;
  void remove(const std::string& reason) override;
  std::optional<std::uint32_t> virtualDisplayID() const override { return display_->displayID(); }

 private:
  explicit HostHeadlessDisplay(std::shared_ptr<HostVirtualDisplayPool> pool);
  Task<bool> runBuild();
  std::shared_ptr<HostVirtualDisplayPool> pool_;
  std::shared_ptr<HostVirtualDisplay> display_;
  bool building_ = false;
  std::vector<std::function<void(bool)>> waiting_;
};

// Once per device, on the host's terminal and in the log: a notice on the X desktop itself
// would show in the very picture the device streams, which the notice must never do.
class HostFitScreenNotice final : public FitScreenNoticeService {
 public:
  static constexpr const char* kShownDevicesKey = "quolm.tavrel.fitScreenNoticeShownDevices";
  HostFitScreenNotice(UserDefaults& defaults, std::function<void(const std::string&)> show)
      : defaults_(defaults), show_(std::move(show)) {}
  void showOnce(const std::string& deviceName, const std::string& deviceKey, bool curtainShowing) override;

 private:
  UserDefaults& defaults_;
  std::function<void(const std::string&)> show_;
};

class HostDisplaySystem final : public DisplaySystem {
 public:
  HostDisplaySystem(std::shared_ptr<DisplayRegistry> displays, std::shared_ptr<VirtualDisplays> backend)
      : displays_(std::move(displays)), backend_(std::move(backend)) {}
  bool isVirtualDisplayInterfaceAvailable() const override { return backend_->isAvailable(); }
  // Nothing is ever left mirroring on X (see HostVirtualDisplay).
  void checkStrandedMirrors() override {}
  std::vector<std::uint32_t> onlineDisplayIDs() const override {
    std::vector<std::uint32_t> out;
    for (const auto id : displays_->onlineDisplayIDs()) out.push_back(id);
    return out;
  }

 private:
  std::shared_ptr<DisplayRegistry> displays_;
  std::shared_ptr<VirtualDisplays> backend_;
};

}  // namespace tavrel
