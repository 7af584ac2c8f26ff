#include "platform/display/linux/mutter_virtual_displays.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "platform/dbus/bus_connection.h"
#include "platform/display/linux/virtual_monitor_consumer.h"
#include "platform/screencast/mutter_cast_session.h"

namespace tavrel {

// What ApplyMonitorsConfig needs of GetCurrentState.
struct MutterConfigLayout {
  struct Monitor {
    std::string connector;
    std::string modeID;  // the current mode's name; empty when the monitor is unused
    DisplayPixelSize size;
  };
  struct Region {
    int x = 0;
    int y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    bool primary = false;
    std::vector<std::string> connectors;
  };
  std::uint32_t serial = 0;
  std::vector<Monitor> monitors;
  std::vector<Region> regions;
  std::optional<DisplayPixelSize> maxScreenSize;

  const Monitor* monitor(const std::string& connector) const {
    const auto it = std::find_if(monitors.begin(), monitors.end(),
                                 [&](const Monitor& m) { return m.connector == connector; });
    return it == monitors.end() ? nullptr : &*it;
  }
  // The region showing `connector`; none when it shows nowhere.
  Region* regionOf(const std::string& connector) {
    for (auto& region : regions) {
      if (std::find(region.connectors.begin(), region.connectors.end(), connector) != region.connectors.end()) {
        return &region;
      }
    }
    return nullptr;
  }
};

namespace {

constexpr const char* kConfigService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kConfigServicePath = "/org/gnome/Mutter/DisplayConfig";
// ApplyMonitorsConfig's methods: 1 applies without storing (and without asking the person to
// confirm), which is what displays that last one run want.
constexpr std::uint32_t kApplyTemporary = 1;
// The compositor's frame buffers reach this far when it does not say.
constexpr DisplayPixelSize kUsualMaximum{16384, 16384};
constexpr auto kPollStep = std::chrono::milliseconds(10);
// Lists longer than this in the compositor's answer are not believed.
constexpr int kMaxEntries = 64;
// A layout the compositor refused only because its state moved on is asked for this often.
constexpr int kApplyAttempts = 5;

template <class Element>
bool eachElement(sd_bus_message* m, const char* contents, Element element) {
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, contents) < 0) return false;
  for (int count = 0;; ++count) {
    const int end = sd_bus_message_at_end(m, false);
    if (end < 0) return false;
    if (end > 0) break;
    if (!(count < kMaxEntries ? element() : sd_bus_message_skip(m, contents) >= 0)) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// Reads an a{sv}; `entry` reads the variant of the names it wants (answering false when that
// failed), the rest is skipped.
template <class Entry>
bool eachProperty(sd_bus_message* m, Entry entry) {
  return eachElement(m, "{sv}", [&] {
    const char* name = nullptr;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") < 0 ||
        sd_bus_message_read(m, "s", &name) < 0) {
      return false;
    }
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) < 0) return false;
    const std::optional<bool> taken = entry(std::string(name ? name : ""), std::string(contents ? contents : ""));
    if (taken.has_value() ? !*taken : sd_bus_message_skip(m, "v") < 0) return false;
    return sd_bus_message_exit_container(m) >= 0;
  });
}

bool readMode(sd_bus_message* m, MutterConfigLayout::Monitor& monitor) {
  const char* id = nullptr;
  int width = 0;
  int height = 0;
  double refresh = 0;
  double preferredScale = 0;
  int current = 0;
  const bool read = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "siiddada{sv}") >= 0 &&
                    sd_bus_message_read(m, "siidd", &id, &width, &height, &refresh, &preferredScale) >= 0 &&
                    sd_bus_message_skip(m, "ad") >= 0 &&
                    eachProperty(m, [&](const std::string& name, const std::string& type) -> std::optional<bool> {
                      if (name != "is-current" || type != "b") return std::nullopt;
                      return sd_bus_message_read(m, "v", "b", &current) >= 0;
                    }) &&
                    sd_bus_message_exit_container(m) >= 0;
  if (read && current && id && width > 0 && height > 0) {
    monitor.modeID = id;
    monitor.size = {width, height};
  }
  return read;
}

std::optional<MutterConfigLayout> readLayout(sd_bus_message* reply) {
  MutterConfigLayout layout;
  const bool read =
      sd_bus_message_read(reply, "u", &layout.serial) >= 0 &&
      eachElement(reply, "((ssss)a(siiddada{sv})a{sv})",
                  [&] {
                    MutterConfigLayout::Monitor monitor;
                    const char* connector = nullptr;
                    const bool ok = sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT,
                                                                   "(ssss)a(siiddada{sv})a{sv}") >= 0 &&
                                    sd_bus_message_read(reply, "(ssss)", &connector, nullptr, nullptr, nullptr) >= 0 &&
                                    eachElement(reply, "(siiddada{sv})", [&] { return readMode(reply, monitor); }) &&
                                    sd_bus_message_skip(reply, "a{sv}") >= 0 &&
                                    sd_bus_message_exit_container(reply) >= 0;
                    monitor.connector = connector ? connector : "";
                    if (ok) layout.monitors.push_back(std::move(monitor));
                    return ok;
                  }) &&
      eachElement(reply, "(iiduba(ssss)a{sv})",
                  [&] {
                    MutterConfigLayout::Region region;
                    int primary = 0;
                    const bool ok =
                        sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "iiduba(ssss)a{sv}") >= 0 &&
                        sd_bus_message_read(reply, "iidub", &region.x, &region.y, &region.scale, &region.transform,
                                            &primary) >= 0 &&
                        eachElement(reply, "(ssss)",
                                    [&] {
                                      const char* connector = nullptr;
                                      if (sd_bus_message_read(reply, "(ssss)", &connector, nullptr, nullptr,
                                                              nullptr) < 0) {
                                        return false;
                                      }
                                      region.connectors.emplace_back(connector ? connector : "");
                                      return true;
                                    }) &&
                        sd_bus_message_skip(reply, "a{sv}") >= 0 && sd_bus_message_exit_container(reply) >= 0;
                    region.primary = primary != 0;
                    if (ok) layout.regions.push_back(std::move(region));
                    return ok;
                  }) &&
      eachProperty(reply, [&](const std::string& name, const std::string& type) -> std::optional<bool> {
        if (name != "max-screen-size" || type != "(ii)") return std::nullopt;
        DisplayPixelSize most;
        if (sd_bus_message_read(reply, "v", "(ii)", &most.width, &most.height) < 0) return false;
        if (most.width > 0 && most.height > 0) layout.maxScreenSize = most;
        return true;
      });
  if (!read) return std::nullopt;
  return layout;
}

std::optional<MutterConfigLayout> currentLayout(sd_bus* bus) {
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, kConfigService, kConfigServicePath, kConfigService, "GetCurrentState", nullptr, &reply,
                         "") < 0) {
    return std::nullopt;
  }
  auto layout = readLayout(reply);
  sd_bus_message_unref(reply);
  return layout;
}

// Asks the compositor for `layout`; an empty text when it took it, else its error's name.
std::string applyLayout(sd_bus* bus, const MutterConfigLayout& layout) {
  sd_bus_message* call = nullptr;
  bool built = sd_bus_message_new_method_call(bus, &call, kConfigService, kConfigServicePath, kConfigService,
                                              "ApplyMonitorsConfig") >= 0 &&
               sd_bus_message_append(call, "uu", layout.serial, kApplyTemporary) >= 0 &&
               sd_bus_message_open_container(call, 'a', "(iiduba(ssa{sv}))") >= 0;
  for (const auto& region : layout.regions) {
    built = built && sd_bus_message_open_container(call, 'r', "iiduba(ssa{sv})") >= 0 &&
            sd_bus_message_append(call, "iidub", region.x, region.y, region.scale, region.transform,
                                  static_cast<int>(region.primary)) >= 0 &&
            sd_bus_message_open_container(call, 'a', "(ssa{sv})") >= 0;
    for (const auto& connector : region.connectors) {
      const auto* monitor = layout.monitor(connector);
      built = built && monitor &&
              sd_bus_message_append(call, "(ssa{sv})", connector.c_str(), monitor->modeID.c_str(), 0) >= 0;
    }
    built = built && sd_bus_message_close_container(call) >= 0 && sd_bus_message_close_container(call) >= 0;
  }
  built = built && sd_bus_message_close_container(call) >= 0 && sd_bus_message_append(call, "a{sv}", 0) >= 0;
  std::string outcome;
  if (!built) {
    outcome = "the call could not be built";
  } else {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call(bus, call, 0, &error, nullptr) < 0) {
      outcome = error.message && *error.message ? error.message : (error.name ? error.name : "failed");
    }
    sd_bus_error_free(&error);
  }
  sd_bus_message_unref(call);
  return outcome;
}

void wakeWatcher(int wakeFd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
}

// Waits, at most `seconds`, until `holds` does; whether it did.
template <class Condition>
bool settle(double seconds, Condition holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return holds();
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

}  // namespace

struct MutterVirtualDisplays::Own {
  VirtualDisplayDescriptor descriptor;
  DisplayPixelSize size;
  // The session goes first: stopping it ends the monitor before its consumer lets go.
  std::unique_ptr<VirtualMonitorConsumer> consumer;
  std::unique_ptr<MutterCastSession> cast;

  ~Own() {
    cast.reset();
    consumer.reset();
  }
};

std::unique_ptr<MutterVirtualDisplays> MutterVirtualDisplays::open(std::shared_ptr<DisplayRegistry> displays,
                                                                   const std::string& busAddress,
                                                                   const std::string& pipewireRemote) {
  if (!displays || !MutterCastSession::answers(busAddress)) return nullptr;
  sd_bus* config = openBus(BusKind::session, busAddress, 5.0);
  if (!config) return nullptr;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    sd_bus_flush_close_unref(config);
    return nullptr;
  }
  DisplayPixelSize maximum = kUsualMaximum;
  if (const auto layout = currentLayout(config); layout && layout->maxScreenSize) maximum = *layout->maxScreenSize;
  return std::unique_ptr<MutterVirtualDisplays>(new MutterVirtualDisplays(std::move(displays), busAddress,
                                                                          pipewireRemote, config, wakeFd, maximum));
}

MutterVirtualDisplays::MutterVirtualDisplays(std::shared_ptr<DisplayRegistry> displays, std::string busAddress,
                                             std::string pipewireRemote, sd_bus* config, int wakeFd,
                                             DisplayPixelSize maximum)
    : displays_(std::move(displays)),
      busAddress_(std::move(busAddress)),
      pipewireRemote_(std::move(pipewireRemote)),
      config_(config),
      wakeFd_(wakeFd),
      maximum_(maximum) {
  watcher_ = std::thread([this] { watch(); });
}

MutterVirtualDisplays::~MutterVirtualDisplays() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  watcher_.join();
  // Our displays end with us.
  own_.clear();
  ::close(wakeFd_);
  sd_bus_flush_close_unref(config_);
}

bool MutterVirtualDisplays::isAvailable() const { return MutterCastSession::answers(busAddress_); }

void MutterVirtualDisplays::wake() { wakeWatcher(wakeFd_); }

std::expected<DisplayID, VirtualDisplayRefusal> MutterVirtualDisplays::create(
    const VirtualDisplayDescriptor& descriptor, int x, int y) {
  const auto size = descriptor.pixels;
  if (size.width < 1 || size.height < 1 || size.width > maximum_.width || size.height > maximum_.height) {
    return std::unexpected(VirtualDisplayRefusal::noRoom);
  }
  std::set<DisplayID> before;
  for (const auto& d : displays_->displays()) before.insert(d.id);
  const auto layoutBefore = currentLayout(config_);

  auto own = std::make_unique<Own>();
  own->descriptor = descriptor;
  own->descriptor.maxPixels = {std::max(descriptor.maxPixels.width, size.width),
                               std::max(descriptor.maxPixels.height, size.height)};
  own->size = size;
  // A virtual monitor, the pointer drawn into its pictures as on a real one.
  const MutterCastSession::Options options{.busAddress = busAddress_,
                                           .cursor = MutterCastSession::CursorMode::embedded,
                                           .nodeWaitSeconds = kSettleSeconds};
  auto cast = MutterCastSession::start(options);
  if (!cast) {
    return std::unexpected(cast.error().kind == CastFailure::Kind::absent ? VirtualDisplayRefusal::unavailable
                                                                          : VirtualDisplayRefusal::refused);
  }
  own->cast = std::move(*cast);
  // A consumer gone takes the monitor with it while the session lives on: the watcher ends both.
  auto consumer = VirtualMonitorConsumer::connect(
      pipewireRemote_, own->cast->nodeID(), size, [wakeFd = wakeFd_] { wakeWatcher(wakeFd); }, kSettleSeconds);
  if (!consumer) return std::unexpected(VirtualDisplayRefusal::refused);
  own->consumer = std::move(*consumer);

  // The new monitor is the one display the registry did not list before.
  DisplayRecord made;
  const bool listed = settle(kSettleSeconds, [&] {
    for (const auto& d : displays_->displays()) {
      if (before.contains(d.id) || d.modePixels != size) continue;
      made = d;
      return true;
    }
    return false;
  });
  if (!listed) return std::unexpected(VirtualDisplayRefusal::refused);
  const DisplayID id = made.id;
  {
    std::lock_guard lock(mutex_);
    own_[id] = std::move(own);
  }
  wake();
  // The compositor lays the desktop out afresh for a new monitor: the others go back where they
  // were, and the new one where it was asked, which must touch the rest.
  if (!restore(layoutBefore, made.name, x, y)) {
    dismiss(id, layoutBefore);
    return std::unexpected(VirtualDisplayRefusal::refused);
  }
  return id;
}

std::vector<DisplayPixelSize> MutterVirtualDisplays::modes(DisplayID id) const {
  std::lock_guard lock(mutex_);
  const auto it = own_.find(id);
  if (it == own_.end()) return {};
  return {it->second->size};
}

int MutterVirtualDisplays::configure(const std::vector<DisplayConfigurationStep>& steps) {
  // While the compositor lays the desktop out afresh (a monitor came, went or changed size) its
  // state leaves a monitor out for a moment: one of ours is waited for, not taken for gone.
  std::vector<DisplayID> ours;
  {
    std::lock_guard lock(mutex_);
    for (const auto& step : steps) {
      if (own_.contains(step.id)) ours.push_back(step.id);
    }
  }
  for (const DisplayID id : ours) {
    if (!settle(kSettleSeconds, [&] { return displays_->isOnline(id); })) return kConfigurationIllegal;
  }
  const auto table = displays_->displays();
  auto listed = [&](DisplayID id) {
    return std::any_of(table.begin(), table.end(), [&](const DisplayRecord& d) { return d.id == id; });
  };
  {
    std::lock_guard lock(mutex_);
    for (const auto& step : steps) {
      const auto mine = own_.find(step.id);
      if (!listed(step.id)) return kConfigurationIllegal;
      if (mine == own_.end() && (step.mirrorOf || step.size)) return kConfigurationIllegal;
      if (step.mirrorOf && *step.mirrorOf != kNoDisplay && !listed(*step.mirrorOf)) return kConfigurationIllegal;
      if (step.size && (step.size->width < 1 || step.size->height < 1 ||
                        step.size->width > mine->second->descriptor.maxPixels.width ||
                        step.size->height > mine->second->descriptor.maxPixels.height)) {
        return kConfigurationIllegal;
      }
    }
  }
  for (const auto& step : steps) {
    if (!step.size) continue;
    const int resized = resize(step.id, *step.size);
    if (resized != 0) return resized;
  }
  const bool arranges = std::any_of(steps.begin(), steps.end(), [](const DisplayConfigurationStep& s) {
    return s.origin.has_value() || s.mirrorOf.has_value();
  });
  return arranges ? arrange(steps) : 0;
}

int MutterVirtualDisplays::resize(DisplayID id, DisplayPixelSize size) {
  // Read before the compositor hears of the new size, after which it lays the desktop out afresh.
  const auto before = currentLayout(config_);
  {
    std::lock_guard lock(mutex_);
    const auto it = own_.find(id);
    if (it == own_.end()) return kConfigurationIllegal;
    if (it->second->size == size) return 0;
    if (!it->second->consumer->resize(size)) return kConfigurationFailed;
  }
  const bool shown = settle(kSettleSeconds, [&] { return displays_->currentModePixelSize(id) == size; });
  if (!shown) return kConfigurationFailed;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = own_.find(id); it != own_.end()) it->second->size = size;
  }
  // The compositor put the resized monitor where it lays new ones out: back where it was.
  return restore(before) ? 0 : kConfigurationFailed;
}

int MutterVirtualDisplays::arrange(const std::vector<DisplayConfigurationStep>& steps) {
  auto layout = currentLayout(config_);
  if (!layout) return kConfigurationFailed;
  const auto table = displays_->displays();
  auto connectorOf = [&](DisplayID id) -> std::string {
    const auto it = std::find_if(table.begin(), table.end(), [&](const DisplayRecord& d) { return d.id == id; });
    return it == table.end() ? std::string() : it->name;
  };
  // What the steps put at the desktop's origin becomes the main display, as its corner is the
  // origin of every position.
  std::optional<std::string> mainConnector;
  for (const auto& step : steps) {
    const std::string connector = connectorOf(step.id);
    auto* region = layout->regionOf(connector);
    if (connector.empty() || !region) return kConfigurationIllegal;
    if (step.mirrorOf) {
      const std::string sourceConnector =
          *step.mirrorOf == kNoDisplay || *step.mirrorOf == step.id ? std::string() : connectorOf(*step.mirrorOf);
      if (*step.mirrorOf != kNoDisplay && *step.mirrorOf != step.id && sourceConnector.empty()) {
        return kConfigurationIllegal;
      }
      const bool alone = region->connectors.size() == 1;
      if (sourceConnector.empty() && alone) {
        // Already showing its own picture.
      } else {
        const MutterConfigLayout::Region left = *region;
        std::erase(region->connectors, connector);
        std::erase_if(layout->regions, [](const MutterConfigLayout::Region& r) { return r.connectors.empty(); });
        if (auto* source = sourceConnector.empty() ? nullptr : layout->regionOf(sourceConnector)) {
          source->connectors.push_back(connector);
          continue;
        }
        // Out of a mirror set: a region of its own, where the step says or right of the rest.
        int right = 0;
        for (const auto& r : layout->regions) {
          for (const auto& c : r.connectors) {
            if (const auto* m = layout->monitor(c)) right = std::max(right, r.x + m->size.width);
          }
        }
        layout->regions.push_back({right, 0, left.scale, left.transform, false, {connector}});
        region = &layout->regions.back();
      }
    }
    if (step.origin) {
      region->x = step.origin->first;
      region->y = step.origin->second;
      if (region->x == 0 && region->y == 0) mainConnector = region->connectors.front();
    }
  }
  if (mainConnector) {
    for (auto& r : layout->regions) r.primary = r.connectors.front() == *mainConnector;
  }
  return applyAndSettle(*layout);
}

int MutterVirtualDisplays::applyAndSettle(MutterConfigLayout& layout) {
  if (layout.regions.empty()) return kConfigurationIllegal;
  // The compositor's desktop starts at (0, 0): an arrangement reaching further left or up is
  // shifted as a whole.
  int minX = layout.regions.front().x;
  int minY = layout.regions.front().y;
  for (const auto& r : layout.regions) {
    minX = std::min(minX, r.x);
    minY = std::min(minY, r.y);
  }
  for (auto& r : layout.regions) {
    r.x -= minX;
    r.y -= minY;
  }
  if (std::none_of(layout.regions.begin(), layout.regions.end(), [](const MutterConfigLayout::Region& r) { return r.primary; })) {
    layout.regions.front().primary = true;
  }
  // The compositor says no to overlaps, gaps, negative positions and mirrors of another size,
  // and to a layout read before its latest change: after a monitor comes, goes or changes size
  // it lays the desktop out afresh, in more than one step under load. A layout refused while the
  // compositor's state moved on is asked for again on the newest state.
  for (int attempt = 0;; ++attempt) {
    if (applyLayout(config_, layout).empty()) break;
    const auto fresh = currentLayout(config_);
    if (!fresh || fresh->serial == layout.serial || attempt + 1 >= kApplyAttempts) return kConfigurationIllegal;
    layout.serial = fresh->serial;
    for (auto& monitor : layout.monitors) {
      if (const auto* now = fresh->monitor(monitor.connector)) monitor.modeID = now->modeID;
    }
  }
  // Done once the registry shows every region where it was asked.
  const bool shown = settle(kSettleSeconds, [&] {
    const auto now = displays_->displays();
    auto named = [&](const std::string& connector) {
      return std::find_if(now.begin(), now.end(), [&](const DisplayRecord& d) { return d.name == connector; });
    };
    for (const auto& region : layout.regions) {
      const auto first = named(region.connectors.front());
      if (first == now.end() || first->frame.x != region.x || first->frame.y != region.y) return false;
      for (std::size_t i = 1; i < region.connectors.size(); ++i) {
        const auto other = named(region.connectors[i]);
        if (other == now.end() || other->mirrors != first->id) return false;
      }
    }
    return true;
  });
  return shown ? 0 : kConfigurationFailed;
}

bool MutterVirtualDisplays::restore(const std::optional<MutterConfigLayout>& before, const std::string& added, int x, int y) {
  if (!before) return false;
  auto layout = currentLayout(config_);
  if (!layout) return false;
  // The regions as they were, of the monitors that still show; the new monitor where asked.
  std::vector<MutterConfigLayout::Region> regions;
  for (auto region : before->regions) {
    std::erase_if(region.connectors, [&](const std::string& c) {
      const auto* m = layout->monitor(c);
      return !m || m->modeID.empty() || c == added;
    });
    if (!region.connectors.empty()) regions.push_back(std::move(region));
  }
  if (!added.empty()) {
    const auto* now = layout->regionOf(added);
    regions.push_back({x, y, now ? now->scale : 1.0, now ? now->transform : 0u, false, {added}});
  }
  layout->regions = std::move(regions);
  return applyAndSettle(*layout) == 0;
}

void MutterVirtualDisplays::terminate(DisplayID id) { dismiss(id, std::nullopt); }

void MutterVirtualDisplays::dismiss(DisplayID id, std::optional<MutterConfigLayout> before) {
  std::unique_ptr<Own> gone;
  {
    std::lock_guard lock(mutex_);
    const auto it = own_.find(id);
    if (it == own_.end()) return;
    gone = std::move(it->second);
    own_.erase(it);
  }
  wake();
  if (!before) before = currentLayout(config_);
  gone.reset();
  if (!settle(kSettleSeconds, [&] { return !displays_->isOnline(id); })) return;
  // The compositor lays the desktop out afresh when a monitor goes; the others go back where they were.
  restore(before);
}

std::vector<DisplayID> MutterVirtualDisplays::ownDisplays() const {
  std::lock_guard lock(mutex_);
  std::vector<DisplayID> out;
  for (const auto& [id, own] : own_) out.push_back(id);
  return out;
}

std::optional<std::uint32_t> MutterVirtualDisplays::serial(DisplayID id) const {
  std::lock_guard lock(mutex_);
  const auto it = own_.find(id);
  if (it == own_.end()) return std::nullopt;
  return it->second->descriptor.serial;
}

void MutterVirtualDisplays::watch() {
  while (true) {
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const auto& [id, own] : own_) {
        fds.push_back({own->cast->fd(), own->cast->events(), 0});
        const int due = own->cast->timeoutMs();
        if (due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
      }
    }
    ::poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents & POLLIN) {
      std::uint64_t drained = 0;
      [[maybe_unused]] const auto got = ::read(wakeFd_, &drained, sizeof drained);
    }
    std::vector<DisplayID> ended;
    std::vector<std::unique_ptr<Own>> gone;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto it = own_.begin(); it != own_.end();) {
        const bool sessionEnded = it->second->cast->process().has_value();
        if (!sessionEnded && !it->second->consumer->ended()) {
          ++it;
          continue;
        }
        ended.push_back(it->first);
        gone.push_back(std::move(it->second));
        it = own_.erase(it);
      }
    }
    gone.clear();
    for (const auto id : ended) notifyTerminated(id);
  }
}

}  // namespace tavrel
