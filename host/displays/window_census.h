#pragma once

// Which display each normal window sits on, taken before an added display
// comes or goes, and a follow-up that logs the windows that changed display after it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/executor.h"
#include "platform/display/display_registry.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

class WindowCensus {
 public:
  struct Entry {
    std::string owner;
    DisplayID display = kNoDisplay;
  };
  using Lister = std::function<std::vector<ListedWindow>()>;

  static WindowCensus take(const DisplayRegistry& displays, const Lister& windows);
  std::vector<std::string> windowNames(DisplayID display) const;
  std::vector<std::string> moves(const WindowCensus& before) const;
  // Starts the follow-up passes at 0, 2 and 5 s; nothing keeps or cancels them.
  static void followWindows(Executor& executor, std::shared_ptr<DisplayRegistry> displays, Lister windows,
                            std::string label, WindowCensus before, std::function<bool()> isMakingAnother);

  std::map<std::uint64_t, Entry> windows;
};

}  // namespace tavrel
