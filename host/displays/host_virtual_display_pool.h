#pragma once

// The one pool of the host's virtual displays: every display the host made, by
// role, with the spares set aside behind a live display for a later display of the same slot.
// A spare is "set aside" by making it mirror a live display (on X it shares that display's
// rectangle, so it shows nothing of its own and holds no windows). Main actor only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/ports/display_services.h"
#include "platform/display/virtual_displays.h"

namespace tavrel {

class HostVirtualDisplayPool final : public VirtualDisplayPool,
                                     public std::enable_shared_from_this<HostVirtualDisplayPool> {
 public:
  struct Entry {
    DisplayID displayID = kNoDisplay;
    std::uint32_t serial = 0;
    DisplayPixelSize maxPixels;
    Role role = Role::added;
    std::uint64_t token = 0;
    bool isSpare = false;
    bool cannotComeBack = false;
    bool isFreeForNewDisplay = false;
    // The owner's notice that the system ended the display; none while a spare.
    std::function<void()> onTerminated;
    // How often a recheck set this spare aside again since it became a spare.
    int resetAsides = 0;
  };
  // A spare the system brings out from behind its display is set aside again at most this often.
  static constexpr int kMaxResetAsides = 3;
  // A burst of display changes gives one recheck of the spares, this long after the first.
  static constexpr double kRecheckDelay = 0.5;

  static std::shared_ptr<HostVirtualDisplayPool> make(Executor& mainActor, std::shared_ptr<DisplayRegistry> displays,
                                                      std::shared_ptr<VirtualDisplays> backend);

  // --- the port
  std::set<std::uint32_t> memberDisplayIDs() const override;
  std::set<std::uint32_t> liveAddedDisplayIDs() const override;
  std::set<std::uint32_t> spareDisplayIDs() const override;
  std::vector<Member> poolMembers() const override;

  // --- making, taking back and giving up
  // Makes a display at (x, y) and registers it: its token, or the refusal.
  std::expected<std::uint64_t, VirtualDisplayRefusal> make(const VirtualDisplayDescriptor& descriptor, Role role,
                                                           std::function<void()> onTerminated, int x, int y);
  // A spare of the role with at least `fitting` pixels of room: with that serial, or (free)
  // one given up for any new display. Its token; none when there is no such spare.
  std::optional<std::uint64_t> takeSpare(Role role, std::uint32_t serial, DisplayPixelSize fitting,
                                         std::function<void()> onTerminated);
  std::optional<std::uint64_t> takeFreeSpare(Role role, DisplayPixelSize fitting, std::function<void()> onTerminated);
  void neverTakeBack(std::uint64_t token);
  // Gives a member up: removed with every spare when nothing else is in use (or forced), else
  // kept as a spare behind a live display.
  void release(std::uint64_t token, bool force, bool freeForNewDisplay, const std::string& reason);
  // The system ended this display.
  void memberTerminated(DisplayID displayID);

  const Entry* member(std::uint64_t token) const;
  const std::vector<Entry>& entries() const { return members_; }
  VirtualDisplays& backend() { return *backend_; }
  DisplayRegistry& displays() { return *displays_; }
  Executor& mainActor() { return mainActor_; }

  static const char* roleName(Role role);

 private:
  HostVirtualDisplayPool(Executor& mainActor, std::shared_ptr<DisplayRegistry> displays,
                         std::shared_ptr<VirtualDisplays> backend);
  std::optional<std::uint64_t> take(Role role, std::optional<std::uint32_t> serial, DisplayPixelSize fitting,
                                    std::function<void()> onTerminated, const char* label);
  bool setAside(Entry& entry);
  std::string summary() const;
  void changed();
  // Display changes are watched exactly while the pool holds a spare.
  void watchWhileSpares();
  void scheduleRecheck();
  void recheckSpares();

  Executor& mainActor_;
  std::shared_ptr<DisplayRegistry> displays_;
  std::shared_ptr<VirtualDisplays> backend_;
  std::vector<Entry> members_;
  std::uint64_t nextToken_ = 0;
  DisplayChangeSubscription reconfiguration_;
  bool watchingReconfiguration_ = false;
  bool recheckScheduled_ = false;
};

}  // namespace tavrel
