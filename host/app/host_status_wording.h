#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/ports/presence_services.h"

namespace tavrel {

// The words the host shows about itself: the one-line headline of the tray item and panel,
// and the fuller snapshot of the Add a Device and Settings windows. Pure: no state.
class HostStatusWording final : public HostStatusPresentation {
 public:
  // The reason text the session stores when screen recording was refused.
  static constexpr const char* kRefusalText =
      "Screen recording was refused \u2014 follow the Screen step in Add a Device, then quit and reopen Tavrel.";

  std::string headline(const ConnectionState& state, const std::vector<std::string>& authorizedNames,
                       bool isRunning) const override;
  Snapshot snapshot(const ConnectionState& state, const std::vector<std::string>& authorizedNames,
                    const std::optional<std::string>& statusDetail, bool isRunning) const override;
};

}  // namespace tavrel
