#pragma once

// Display services of a host that cannot make virtual displays: no added displays, no Fill
// the Screen, no headless display; the online displays are the display registry's.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/ports/display_services.h"
#include "platform/display/display_registry.h"

namespace tavrel {

class UnavailableAddedDisplays final : public AddedDisplays {};

class UnavailableFitScreenNotice final : public FitScreenNoticeService {};

class UnavailableFitScreenSession final : public FitScreenSession {
 public:
  std::optional<HostClientID> activeOwner() const override { return std::nullopt; }
  bool isBuiltDisplay(std::uint32_t) const override { return false; }
  void endParked(const std::string&) override {}
  void recheckMirrors() override {}
};

// Never needed: a host with no screen waits for one instead.
class UnavailableHeadlessDisplay final : public HeadlessDisplay {
 public:
  bool isNeeded() const override { return false; }
  Task<bool> build() override { co_return false; }
  void remove(const std::string&) override {}
  std::optional<std::uint32_t> virtualDisplayID() const override { return std::nullopt; }
};

class UnavailableVirtualDisplayPool final : public VirtualDisplayPool {
 public:
  std::set<std::uint32_t> memberDisplayIDs() const override { return {}; }
  std::set<std::uint32_t> liveAddedDisplayIDs() const override { return {}; }
};

class RegistryDisplaySystem final : public DisplaySystem {
 public:
  explicit RegistryDisplaySystem(const DisplayRegistry& displays) : displays_(displays) {}
  bool isVirtualDisplayInterfaceAvailable() const override { return false; }
  void checkStrandedMirrors() override {}
  std::vector<std::uint32_t> onlineDisplayIDs() const override {
    std::vector<std::uint32_t> out;
    for (const auto id : displays_.onlineDisplayIDs()) out.push_back(static_cast<std::uint32_t>(id));
    return out;
  }

 private:
  const DisplayRegistry& displays_;
};

}  // namespace tavrel
