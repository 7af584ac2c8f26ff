#include "host/displays/host_virtual_display_pool.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<HostVirtualDisplayPool> HostVirtualDisplayPool::make(Executor& mainActor,
                                                                     std::shared_ptr<DisplayRegistry> displays,
                                                                     std::shared_ptr<VirtualDisplays> backend) {
  auto pool = std::shared_ptr<HostVirtualDisplayPool>(
      new HostVirtualDisplayPool(mainActor, std::move(displays), std::move(backend)));
  // The system ends a display of ours when another program deletes its monitor.
  pool->backend_->onTerminated(mainActor, [weak = std::weak_ptr<HostVirtualDisplayPool>(pool)](DisplayID id) {
    if (const auto self = weak.lock()) self->memberTerminated(id);
  });
  return pool;
}

HostVirtualDisplayPool::HostVirtualDisplayPool(Executor& mainActor, std::shared_ptr<DisplayRegistry> displays,
                                               std::shared_ptr<VirtualDisplays> backend)
    : mainActor_(mainActor), displays_(std::move(displays)), backend_(std::move(backend)) {}

const char* HostVirtualDisplayPool::roleName(Role role) {
  switch (role) {
    case Role::fill:
      return "fill";
    case Role::standIn:
      return "standIn";
    case Role::added:
      return "added";
  }
  return "?";
}

std::set<std::uint32_t> HostVirtualDisplayPool::memberDisplayIDs() const {
  std::set<std::uint32_t> out;
  for (const auto& m : members_) out.insert(m.displayID);
  return out;
}

std::set<std::uint32_t> HostVirtualDisplayPool::liveAddedDisplayIDs() const {
  std::set<std::uint32_t> out;
  for (const auto& m : members_) {
    if (m.role == Role::added && !m.isSpare) out.insert(m.displayID);
  }
  return out;
}

std::set<std::uint32_t> HostVirtualDisplayPool::spareDisplayIDs() const {
  std::set<std::uint32_t> out;
  for (const auto& m : members_) {
    if (m.isSpare) out.insert(m.displayID);
  }
  return out;
}

std::vector<VirtualDisplayPool::Member> HostVirtualDisplayPool::poolMembers() const {
  std::vector<Member> out;
  for (const auto& m : members_) out.push_back({m.displayID, m.role, m.isSpare});
  return out;
}

const HostVirtualDisplayPool::Entry* HostVirtualDisplayPool::member(std::uint64_t token) const {
  for (const auto& m : members_) {
    if (m.token == token) return &m;
  }
  return nullptr;
}

std::string HostVirtualDisplayPool::summary() const {
  int inUse = 0;
  int spares = 0;
  for (const auto& m : members_) (m.isSpare ? spares : inUse) += 1;
  return std::to_string(inUse) + " in use, " + std::to_string(spares) + " spare(s)";
}

void HostVirtualDisplayPool::changed() {
  watchWhileSpares();
  if (onChange) onChange();
}

void HostVirtualDisplayPool::watchWhileSpares() {
  const bool anySpare = std::any_of(members_.begin(), members_.end(), [](const Entry& m) { return m.isSpare; });
  if (anySpare == watchingReconfiguration_) return;
  watchingReconfiguration_ = anySpare;
  if (!anySpare) {
    reconfiguration_.reset();
    return;
  }
  reconfiguration_ = displays_->onChange(mainActor_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->scheduleRecheck();
  });
}

void HostVirtualDisplayPool::scheduleRecheck() {
  requireOn(mainActor_);
  if (recheckScheduled_) return;
  recheckScheduled_ = true;
  mainActor_.postAfter(kRecheckDelay, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->recheckScheduled_ = false;
    self->recheckSpares();
  });
}

// Another program (or the X server after a screen change) may undo a spare's mirroring, which
// would show it as a display of its own again.
void HostVirtualDisplayPool::recheckSpares() {
  requireOn(mainActor_);
  const auto online = displays_->onlineDisplayIDs();
  for (auto& m : members_) {
    if (!m.isSpare || std::find(online.begin(), online.end(), m.displayID) == online.end()) continue;
    if (displays_->mirrorsDisplay(m.displayID) != kNoDisplay || m.resetAsides >= kMaxResetAsides) continue;
    ++m.resetAsides;
    TavrelLogSink::emit(
        "TavrelMac:vpool spare id=%u came out from behind its display — setting it aside again (%d of %d)", m.displayID,
        m.resetAsides, kMaxResetAsides);
    if (!setAside(m) && m.resetAsides == kMaxResetAsides) {
      TavrelLogSink::emit("TavrelMac:vpool spare id=%u could not be kept aside — left as it is", m.displayID);
    }
  }
}

std::expected<std::uint64_t, VirtualDisplayRefusal> HostVirtualDisplayPool::make(
    const VirtualDisplayDescriptor& descriptor, Role role, std::function<void()> onTerminated, int x, int y) {
  requireOn(mainActor_);
  const auto made = backend_->create(descriptor, x, y);
  if (!made) return std::unexpected(made.error());
  const std::uint64_t token = ++nextToken_;
  members_.push_back(Entry{*made, descriptor.serial, descriptor.maxPixels, role, token, false, false, false,
                           std::move(onTerminated)});
  TavrelLogSink::emit("TavrelMac:vpool made id=%u role=%@ serial=%u — %@", *made, roleName(role), descriptor.serial,
                      summary());
  changed();
  return token;
}

std::optional<std::uint64_t> HostVirtualDisplayPool::take(Role role, std::optional<std::uint32_t> serial,
                                                          DisplayPixelSize fitting,
                                                          std::function<void()> onTerminated, const char* label) {
  requireOn(mainActor_);
  for (auto& m : members_) {
    if (!m.isSpare || m.cannotComeBack || m.role != role) continue;
    if (m.maxPixels.width < fitting.width || m.maxPixels.height < fitting.height) continue;
    if (serial ? m.serial != *serial : !m.isFreeForNewDisplay) continue;
    m.isSpare = false;
    m.isFreeForNewDisplay = false;
    m.resetAsides = 0;
    m.onTerminated = std::move(onTerminated);
    TavrelLogSink::emit("TavrelMac:vpool spare id=%u serial=%u taken back as %@ for role=%@ — %@", m.displayID, m.serial,
                        label, roleName(role), summary());
    const auto token = m.token;
    changed();
    return token;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HostVirtualDisplayPool::takeSpare(Role role, std::uint32_t serial,
                                                               DisplayPixelSize fitting,
                                                               std::function<void()> onTerminated) {
  return take(role, serial, fitting, std::move(onTerminated), "its own");
}

std::optional<std::uint64_t> HostVirtualDisplayPool::takeFreeSpare(Role role, DisplayPixelSize fitting,
                                                                   std::function<void()> onTerminated) {
  return take(role, std::nullopt, fitting, std::move(onTerminated), "a new display");
}

void HostVirtualDisplayPool::neverTakeBack(std::uint64_t token) {
  for (auto& m : members_) {
    if (m.token != token) continue;
    m.cannotComeBack = true;
    TavrelLogSink::emit("TavrelMac:vpool spare id=%u would not come back — kept aside, never taken again", m.displayID);
  }
}

void HostVirtualDisplayPool::release(std::uint64_t token, bool force, bool freeForNewDisplay,
                                     const std::string& reason) {
  requireOn(mainActor_);
  const auto it = std::find_if(members_.begin(), members_.end(), [&](const Entry& m) { return m.token == token; });
  if (it == members_.end() || it->isSpare) return;
  it->onTerminated = nullptr;
  const Role role = it->role;
  const DisplayID id = it->displayID;
  int besides = 0;
  for (const auto& m : members_) {
    if (m.token == token || m.isSpare) continue;
    if (role == Role::fill && m.role == Role::standIn) continue;
    ++besides;
  }
  if (besides == 0 || force) {
    std::vector<DisplayID> going;
    int spares = 0;
    for (const auto& m : members_) {
      if (m.token == token || m.isSpare) {
        going.push_back(m.displayID);
        if (m.isSpare) ++spares;
      }
    }
    std::erase_if(members_, [&](const Entry& m) { return m.token == token || m.isSpare; });
    for (const auto gone : going) backend_->terminate(gone);
    if (besides > 0) {
      TavrelLogSink::emit("TavrelMac:vpool id=%u removed beside %d display(s) in use (%@)", id, besides, reason);
    }
    const std::string with = spares > 0 ? " and " + std::to_string(spares) + " spare(s) with it" : "";
    TavrelLogSink::emit("TavrelMac:vpool removed id=%u%@ (%@) — %@", id, with, reason, summary());
  } else {
    it->isSpare = true;
    it->isFreeForNewDisplay = freeForNewDisplay;
    it->resetAsides = 0;
    const bool aside = setAside(*it);
    TavrelLogSink::emit("TavrelMac:vpool id=%u kept as a spare%@ (%@) — %@ beside %d in use — %@", id,
                        freeForNewDisplay ? ", free for a new display" : "", reason,
                        aside ? "set aside" : "NOT set aside", besides, summary());
  }
  changed();
}

// Behind the main display when it is not ours, else behind the first live display not ours,
// else behind one of ours in use.
bool HostVirtualDisplayPool::setAside(Entry& entry) {
  const auto ours = memberDisplayIDs();
  std::vector<DisplayID> candidates;
  for (const auto& d : displays_->displays()) {
    if (d.id == entry.displayID) continue;
    if (d.mirrors == kNoDisplay || d.mirrors == entry.displayID) candidates.push_back(d.id);
  }
  const auto spare = [&](DisplayID id) {
    return std::any_of(members_.begin(), members_.end(), [&](const Entry& m) { return m.displayID == id && m.isSpare; });
  };
  std::optional<DisplayID> target;
  const DisplayID main = displays_->mainDisplayID();
  if (std::find(candidates.begin(), candidates.end(), main) != candidates.end() && !ours.contains(main)) target = main;
  for (const auto id : candidates) {
    if (!target && !ours.contains(id)) target = id;
  }
  for (const auto id : candidates) {
    if (!target && ours.contains(id) && !spare(id)) target = id;
  }
  if (!target) {
    TavrelLogSink::emit("TavrelMac:vpool id=%u has no display to be set aside behind", entry.displayID);
    return false;
  }
  TavrelSpan span;
  const int status = backend_->configure({DisplayConfigurationStep{entry.displayID, std::nullopt, *target, std::nullopt}});
  const DisplayID now = displays_->mirrorsDisplay(entry.displayID);
  TavrelLogSink::emit("TavrelMac:vpool set aside id=%u behind %u status=%d now-mirrors=%u in %.0f ms", entry.displayID,
                      *target, status, now, span.ms());
  return status == 0 && now != kNoDisplay;
}

void HostVirtualDisplayPool::memberTerminated(DisplayID displayID) {
  requireOn(mainActor_);
  const auto it =
      std::find_if(members_.begin(), members_.end(), [&](const Entry& m) { return m.displayID == displayID; });
  if (it == members_.end()) return;
  Entry gone = std::move(*it);
  members_.erase(it);
  if (!members_.empty()) {
    TavrelLogSink::emit("TavrelMac:vpool id=%u removed by the system beside %d other display(s)", displayID,
                        static_cast<int>(members_.size()));
  }
  TavrelLogSink::emit("TavrelMac:vpool id=%u terminated by the system (role=%@%@) — %@", displayID,
                      roleName(gone.role), gone.isSpare ? ", a spare" : "", summary());
  changed();
  if (gone.onTerminated) gone.onTerminated();
}

}  // namespace tavrel
