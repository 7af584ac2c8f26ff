#include "host/displays/host_added_displays.h"

#include <algorithm>

#include "base/check.h"
#include "base/crypto/random.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/desk_wire.h"

namespace tavrel {

namespace {

std::uint32_t drawSerial() {
  std::array<std::uint8_t, 4> bytes{};
  std::uint32_t value = 0;
  while (value == 0) {
    if (!crypto::fillRandom(bytes)) return 1;
    value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
            bytes[3];
  }
  return value;
}

}  // namespace

Task<void> HostAddedDisplays::removeUnwatched(std::weak_ptr<HostAddedDisplays> weak, Key key, std::string reason) {
  if (const auto self = weak.lock()) {
    const auto d = self->displays.find(key);
    if (d != self->displays.end() && d->second.watchers.empty()) self->remove(key, reason, false);
  }
  co_return;
}

std::shared_ptr<HostAddedDisplays> HostAddedDisplays::make(Environment environment) {
  return std::shared_ptr<HostAddedDisplays>(new HostAddedDisplays(std::move(environment)));
}

HostAddedDisplays::HostAddedDisplays(Environment environment) : env_(std::move(environment)) { loadIdentities(); }

std::string HostAddedDisplays::describe(const Key& key) {
  return key.device.substr(0, 8) + "#" + std::to_string(key.number);
}

std::string HostAddedDisplays::identityKey(const std::string& device, std::uint16_t number, bool useAsDisplay) {
  return useAsDisplay ? device + ".useAsDisplay" : device + ".display." + std::to_string(number);
}

void HostAddedDisplays::loadIdentities() {
  identities_.clear();
  if (!env_.defaults) return;
  const auto stored = env_.defaults->dictionaryValue(kIdentitiesKey);
  if (!stored || !stored->is_object()) return;
  for (const auto& [key, value] : stored->items()) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
      identities_[key] = static_cast<std::uint32_t>(value.get<std::int64_t>());
    }
  }
}

void HostAddedDisplays::saveIdentities() {
  if (!env_.defaults) return;
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, serial] : identities_) object[key] = serial;
  (void)env_.defaults->setDictionary(kIdentitiesKey, object);
}

std::uint16_t HostAddedDisplays::nextFreeNumber() const {
  for (std::uint32_t n = 1; n <= 65535; ++n) {
    const auto used = [&](const Key& k) { return k.number == n; };
    if (std::none_of(displays.begin(), displays.end(), [&](const auto& e) { return used(e.first); }) &&
        std::none_of(making_.begin(), making_.end(), used)) {
      return static_cast<std::uint16_t>(n);
    }
  }
  return 0;
}

std::function<bool()> HostAddedDisplays::makingAnother() {
  return [weak = weak_from_this()] {
    const auto self = weak.lock();
    return self && !self->making_.empty();
  };
}

Task<AddedDisplays::AddResult> HostAddedDisplays::add(std::string device, std::string deviceName,
                                                      std::optional<std::uint16_t> number, bool useAsDisplay,
                                                      VirtualDisplayShape shape, std::optional<Point> place) {
  auto keep = shared_from_this();
  requireOn(main());
  if (!env_.pool->backend().isAvailable()) co_return std::unexpected(AddFailure{AddFailureKind::unsupported, {}});
  std::optional<std::uint16_t> chosen;
  if (useAsDisplay) {
    for (const auto& [key, d] : displays) {
      if (key.device == device && d.useAsDisplay) {
        chosen = key.number;
        break;
      }
    }
  }
  if (!chosen) {
    if (!number) {
      chosen = nextFreeNumber();
      if (*chosen == 0) co_return std::unexpected(AddFailure{AddFailureKind::failed, "Every display number is in use."});
    } else if (const auto* up = display(*number)) {
      TavrelLogSink::emit("TavrelMac:added %@ asked for again by %@ — up already, answered as it is", describe(up->key),
                          up->key.device == device ? std::string("its device") : device.substr(0, 8));
      co_return *up;
    } else {
      chosen = *number;
    }
  }
  const Key key{device, *chosen};
  if (const auto it = displays.find(key); it != displays.end()) {
    if (it->second.shape == shape) co_return it->second;
    Task<AddResult> reshaped = reshape(key, shape);
    co_return co_await std::move(reshaped);
  }
  if (std::any_of(making_.begin(), making_.end(), [&](const Key& k) { return k.number == key.number; })) {
    co_return std::unexpected(AddFailure{AddFailureKind::stillBeingMade, {}});
  }
  making_.insert(key);
  const auto ours = env_.pool->memberDisplayIDs();
  const auto mainDisplay = env_.displays->mainDisplayID();
  if (mainDisplay != kNoDisplay && !ours.contains(mainDisplay)) macsOwnMain_ = mainDisplay;

  auto service = HostVirtualDisplay::make(env_.pool, VirtualDisplayPool::Role::added);
  const std::string identity = identityKey(device, key.number, useAsDisplay);
  HostVirtualDisplay::SerialChoice serial;
  if ((useAsDisplay || number) && identities_.contains(identity)) {
    serial = {HostVirtualDisplay::SerialKind::kept, identities_[identity]};
  } else {
    std::uint32_t s = drawSerial();
    const auto taken = [&](std::uint32_t v) {
      return std::any_of(identities_.begin(), identities_.end(), [&](const auto& e) { return e.second == v; });
    };
    while (taken(s)) s = drawSerial();
    serial = {HostVirtualDisplay::SerialKind::fresh, s};
  }
  const auto before = WindowCensus::take(*env_.displays, env_.windows);
  service->onSystemTermination = [weak = weak_from_this(), key] {
    if (const auto self = weak.lock()) self->displayLost(key);
  };
  TavrelSpan span;
  Task<HostVirtualDisplay::Result> create = service->create(
      shape,
      DisplayPixelSize{std::max<int>(shape.pixelWidth, kMaxPixelsWide), std::max<int>(shape.pixelHeight, kMaxPixelsHigh)},
      MacDisplayEntry::addedDisplayName(key.number), identity, serial, place);
  const auto made = co_await std::move(create);
  if (!made) {
    TavrelLogSink::emit("TavrelMac:added %@ FAILED — %@", describe(key), HostVirtualDisplay::failureName(made.error()));
    making_.erase(key);
    co_return std::unexpected(AddFailure{AddFailureKind::failed, HostVirtualDisplay::failureText(made.error())});
  }
  if (made->mirrored) {
    TavrelLogSink::emit("TavrelMac:added %@ is still in a mirror set after its settle — not beside the Mac's screens",
                        describe(key));
  }
  Display d{key, MacDisplayEntry::addedDisplayName(key.number), deviceName, shape, useAsDisplay, made->displayID, {},
            std::nullopt};
  displays[key] = d;
  services_[key] = service;
  if (const auto s = service->serial(); s && identities_[identity] != *s) {
    identities_[identity] = *s;
    saveIdentities();
  }
  armExpiry(key);
  TavrelLogSink::emit("TavrelMac:added %@ made id=%u %.0f×%.0f pt @%.0fx mirrored=%d useAsDisplay=%d in %.0f ms",
                      describe(key), made->displayID, made->points.width, made->points.height, made->scale,
                      made->mirrored, useAsDisplay, span.ms());
  WindowCensus::followWindows(main(), env_.displays, env_.windows,
                              describe(key) + " made id=" + std::to_string(made->displayID), before, makingAnother());
  if (onChange) onChange();
  making_.erase(key);
  co_return displays[key];
}

Task<AddedDisplays::AddResult> HostAddedDisplays::reshape(Key key, VirtualDisplayShape shape) {
  auto keep = shared_from_this();
  const auto it = displays.find(key);
  if (it == displays.end()) co_return std::unexpected(AddFailure{AddFailureKind::displayGone, {}});
  if (it->second.shape == shape) co_return it->second;
  auto service = services_[key];
  Task<HostVirtualDisplay::Result> resize = service->resize(shape);
  const auto resized = co_await std::move(resize);
  if (!resized) {
    TavrelLogSink::emit("TavrelMac:added %@ reshape FAILED — %@", describe(key),
                        HostVirtualDisplay::failureName(resized.error()));
    co_return std::unexpected(AddFailure{AddFailureKind::failed, HostVirtualDisplay::failureText(resized.error())});
  }
  const auto now = displays.find(key);
  if (now == displays.end()) co_return std::unexpected(AddFailure{AddFailureKind::displayGone, {}});
  now->second.shape = shape;
  TavrelLogSink::emit("TavrelMac:added %@ reshaped id=%u → %.0f×%.0f pt", describe(key), resized->displayID,
                      resized->points.width, resized->points.height);
  if (onChange) onChange();
  co_return now->second;
}

Task<void> HostAddedDisplays::request(Key key, VirtualDisplayShape shape) {
  Task<AddResult> reshaped = reshape(std::move(key), shape);
  co_await std::move(reshaped);
}

void HostAddedDisplays::displayLost(const Key& key) {
  const auto it = displays.find(key);
  if (it == displays.end()) return;
  it->second.expiry.reset();
  displays.erase(it);
  services_.erase(key);
  TavrelLogSink::emit("TavrelMac:added %@ lost — removed by macOS", describe(key));
  if (onChange) onChange();
}

void HostAddedDisplays::armExpiry(const Key& key) {
  const auto it = displays.find(key);
  if (it == displays.end()) return;
  if (it->second.expiry) it->second.expiry->cancel();
  const double delay = it->second.useAsDisplay ? kUseAsDisplayExpiry : kExpiry;
  it->second.expiry = main().postAfter(delay, [weak = weak_from_this(), key] {
    if (const auto self = weak.lock()) self->expire(key);
  });
}

void HostAddedDisplays::expire(const Key& key) {
  const auto it = displays.find(key);
  if (it == displays.end() || !it->second.watchers.empty()) return;
  if (isPanelAsleep && isPanelAsleep()) {
    it->second.expiry = main().postAfter(kAsleepRetry, [weak = weak_from_this(), key] {
      if (const auto self = weak.lock()) self->expire(key);
    });
    return;
  }
  const std::string reason = it->second.useAsDisplay ? "Use as a Display, not shown" : "nobody watched it for 12 h";
  // Not a coroutine lambda: its captures would die before the task runs.
  auto work = [weak = weak_from_this(), key, reason] { return removeUnwatched(weak, key, reason); };
  if (runChange) {
    runChange("expiry of " + describe(key), work);
  } else {
    remove(key, reason, false);
  }
}

void HostAddedDisplays::remove(const Key& key, const std::string& reason, bool forgetIdentity) {
  const auto it = displays.find(key);
  if (it == displays.end()) return;
  Display gone = it->second;
  displays.erase(it);
  if (gone.expiry) gone.expiry->cancel();
  auto service = services_[key];
  services_.erase(key);
  const auto census = WindowCensus::take(*env_.displays, env_.windows);
  const DisplayID id = service && service->displayID() ? *service->displayID() : 0;
  const auto names = census.windowNames(id);
  std::optional<int> spaces;
  if (spaceCount) spaces = spaceCount(id);
  std::string heldText;
  bool held = false;
  if (!names.empty()) {
    for (const auto& n : names) heldText += (heldText.empty() ? "" : ", ") + n;
    held = true;
  } else {
    heldText = (spaces ? std::to_string(*spaces) : std::string("an unknown number of")) + " Spaces";
    held = !spaces || *spaces > 1;
  }
  if (id != 0 && id == env_.displays->mainDisplayID()) handOverMainDisplay(id);
  if (service) service->destroy(forgetIdentity && !held);
  if (forgetIdentity) {
    if (identities_.erase(identityKey(key.device, key.number, gone.useAsDisplay))) saveIdentities();
  }
  const std::string outcome = !forgetIdentity ? "kept for its window"
                              : held          ? "forgotten, it held " + heldText
                                              : "forgotten, it held no window";
  TavrelLogSink::emit("TavrelMac:added %@ removed (%@) — %@ — %d left", describe(key), reason, outcome,
                      static_cast<int>(displays.size()));
  WindowCensus::followWindows(main(), env_.displays, env_.windows, describe(key) + " removed id=" + std::to_string(id),
                              census, makingAnother());
  if (onChange) onChange();
}

int HostAddedDisplays::removeAll(const std::string& reason) {
  std::vector<Key> keys;
  for (const auto& [key, d] : displays) {
    if (!d.useAsDisplay) keys.push_back(key);
  }
  for (const auto& key : keys) remove(key, reason, false);
  return static_cast<int>(keys.size());
}

bool HostAddedDisplays::isMainDisplayAdded() const {
  const auto mainDisplay = env_.displays->mainDisplayID();
  for (const auto& [key, d] : displays) {
    if (d.displayID && *d.displayID == mainDisplay && !d.useAsDisplay) return true;
  }
  return false;
}

void HostAddedDisplays::handOverMainDisplay(std::uint32_t leaving) {
  const auto ours = env_.pool->memberDisplayIDs();
  const auto online = env_.displays->onlineDisplayIDs();
  const std::string reason = "an added display that was main is going";
  if (macsOwnMain_ && !online.empty() && std::find(online.begin(), online.end(), *macsOwnMain_) != online.end()) {
    if (env_.arrangement) env_.arrangement->makeMainDisplay(*macsOwnMain_, reason);
    return;
  }
  for (const auto id : online) {
    if (ours.contains(id) || env_.displays->mirrorsDisplay(id) != kNoDisplay) continue;
    if (env_.arrangement) env_.arrangement->makeMainDisplay(id, reason);
    return;
  }
  TavrelLogSink::emit("TavrelMac:added main display %u is going and none of the Mac's own is up to take it", leaving);
}

std::vector<AddedDisplays::Snapshot> HostAddedDisplays::currentSnapshots() const {
  std::vector<Snapshot> out;
  for (const auto& [key, d] : displays) {
    std::optional<Point> origin;
    if (d.displayID) {
      if (const auto b = env_.displays->bounds(*d.displayID)) origin = Point{b->x, b->y};
    }
    out.push_back({key, d.deviceName, d.shape, d.useAsDisplay, origin});
  }
  std::sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) { return a.key.number < b.key.number; });
  return out;
}

void HostAddedDisplays::unwatch(HostClientID client) {
  std::vector<Key> emptied;
  for (auto& [key, d] : displays) {
    if (d.watchers.erase(client) && d.watchers.empty()) emptied.push_back(key);
  }
  for (const auto& key : emptied) armExpiry(key);
}

}  // namespace tavrel
