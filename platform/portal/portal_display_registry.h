#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/display/display_registry.h"
#include "platform/portal/desktop_portal_session.h"

namespace tavrel {

// The displays of a desktop reached through its desktop portal: one per monitor the portal's
// screen-sharing session casts, where the portal says it lies and as large as it says, the
// first the main one. Points are the compositor's logical pixels (scale 1). Empty until the
// session has started (and again after it ended); the change notice follows each new table.
// A display keeps its identifier across sessions that restore the same monitors.
class PortalDisplayRegistry final : public DisplayRegistry,
                                    public std::enable_shared_from_this<PortalDisplayRegistry> {
 public:
  static std::shared_ptr<PortalDisplayRegistry> make(std::shared_ptr<DesktopPortalSession> session);
  ~PortalDisplayRegistry() override;

  std::vector<DisplayRecord> displays() const override;

  // The table a session's streams make.
  static std::vector<DisplayRecord> tableOf(const std::vector<PortalStream>& streams);

  explicit PortalDisplayRegistry(std::shared_ptr<DesktopPortalSession> session) : session_(std::move(session)) {}

 private:
  void reread();

  const std::shared_ptr<DesktopPortalSession> session_;
  std::uint64_t watch_ = 0;
  mutable std::mutex mutex_;
  std::vector<DisplayRecord> table_;
};

}  // namespace tavrel
