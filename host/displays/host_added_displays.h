#pragma once

// Added displays: displays beside this computer's own that clients view and
// drive, numbered across all devices, each with an identity (its serial) remembered across
// runs under "TavrelAddedDisplayIdentities" so that a returning slot gets its serial, and its
// spare, back; an expiry for displays nobody shows; the hand-over of the main display when an
// added display that is main goes. Main actor only.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/displays/host_virtual_display.h"
#include "host/displays/window_census.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

class HostAddedDisplays final : public AddedDisplays, public std::enable_shared_from_this<HostAddedDisplays> {
 public:
  static constexpr double kUseAsDisplayExpiry = 5;
  static constexpr double kExpiry = 43200;
  static constexpr double kAsleepRetry = 60;
  static constexpr int kMaxPixelsWide = 7680;
  static constexpr int kMaxPixelsHigh = 5120;
  static constexpr const char* kIdentitiesKey = "TavrelAddedDisplayIdentities";

  struct Environment {
    std::shared_ptr<HostVirtualDisplayPool> pool;
    std::shared_ptr<DisplayRegistry> displays;
    UserDefaults* defaults = nullptr;
    // The arrangement, for the main display's hand-over; none hands over nothing.
    std::shared_ptr<VirtualDisplayService> arrangement;
    WindowCensus::Lister windows;
  };
  static std::shared_ptr<HostAddedDisplays> make(Environment environment);

  Task<AddResult> add(std::string device, std::string deviceName, std::optional<std::uint16_t> number,
                      bool useAsDisplay, VirtualDisplayShape shape, std::optional<Point> place) override;
  Task<void> request(Key key, VirtualDisplayShape shape) override;
  void remove(const Key& key, const std::string& reason, bool forgetIdentity) override;
  int removeAll(const std::string& reason) override;
  void armExpiry(const Key& key) override;
  bool isMainDisplayAdded() const override;
  void handOverMainDisplay(std::uint32_t leaving) override;
  std::vector<Snapshot> currentSnapshots() const override;
  void unwatch(HostClientID client) override;

  // Reshape with its answer: the display, or why not.
  Task<AddResult> reshape(Key key, VirtualDisplayShape shape);
  std::uint16_t nextFreeNumber() const;
  static std::string identityKey(const std::string& device, std::uint16_t number, bool useAsDisplay);
  static std::string describe(const Key& key);
  const std::map<std::string, std::uint32_t>& identities() const { return identities_; }
  bool isMaking() const { return !making_.empty(); }

 private:
  explicit HostAddedDisplays(Environment environment);
  void loadIdentities();
  void saveIdentities();
  void displayLost(const Key& key);
  void expire(const Key& key);
  static Task<void> removeUnwatched(std::weak_ptr<HostAddedDisplays> weak, Key key, std::string reason);
  Executor& main() { return env_.pool->mainActor(); }
  std::function<bool()> makingAnother();

  Environment env_;
  std::map<Key, std::shared_ptr<HostVirtualDisplay>> services_;
  std::set<Key> making_;
  std::map<std::string, std::uint32_t> identities_;
  std::optional<std::uint32_t> macsOwnMain_;
};

}  // namespace tavrel
