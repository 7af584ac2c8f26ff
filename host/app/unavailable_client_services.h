#pragma once

// Client services of a host that has none of them yet: no application list, no cursor
// images, no context menus, no file sends; a client's request for one is logged and ignored.

#include <optional>
#include <string>
#include <vector>

#include "core/logging/tavrel_log_sink.h"
#include "host/ports/client_services.h"

namespace tavrel {

class UnavailableFrontmostAppMonitor final : public HostFrontmostAppMonitor {
 public:
  std::string frontmostBundleID() const override { return {}; }
  void start() override { TavrelLogSink::emit("TavrelMac:apps monitor start n=%d front=%@", 0, std::string("none")); }
  void stop() override {}
  void activate(const std::string&, bool) override {}
  FirstAnswer<Bytes> iconPNG(const std::string&) override {
    FirstAnswer<Bytes> none{Bytes{}};
    none.settle(Bytes{});
    return none;
  }
  bool isRunning(const std::string&) const override { return false; }
};

class UnavailableCursorService final : public HostCursorService {
 public:
  void setWanted(bool, HostClientID, std::optional<std::uint16_t>) override {}
  void sendPosition(HostClientID) override {}
  void sendShape(std::uint64_t, HostClientID) override {}
};

class UnavailableContextMenus final : public HostContextMenuService {
 public:
  void stopAll() override {}
  void setEnabled(bool, HostClientID) override {}
  void press(std::uint32_t, const std::vector<std::uint16_t>&, const std::vector<std::string>&, HostClientID) override {}
  void dismiss(std::uint32_t, HostClientID) override {}
};

class UnavailableFileSend final : public HostFileSendServicePort {
 public:
  bool noteStatus(const msg::FileStatus&, Uuid, HostClientID) override { return false; }
};

class UnavailableDisplayFade final : public HostDisplayFade {};

}  // namespace tavrel
