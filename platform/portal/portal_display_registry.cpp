#include "platform/portal/portal_display_registry.h"

#include <string>

namespace tavrel {

std::shared_ptr<PortalDisplayRegistry> PortalDisplayRegistry::make(std::shared_ptr<DesktopPortalSession> session) {
  auto registry = std::make_shared<PortalDisplayRegistry>(std::move(session));
  registry->watch_ = registry->session_->watch([weak = std::weak_ptr<PortalDisplayRegistry>(registry)] {
    if (auto self = weak.lock()) self->reread();
  });
  registry->reread();
  return registry;
}

PortalDisplayRegistry::~PortalDisplayRegistry() { session_->unwatch(watch_); }

std::vector<DisplayRecord> PortalDisplayRegistry::tableOf(const std::vector<PortalStream>& streams) {
  std::vector<DisplayRecord> table;
  for (const auto& stream : streams) {
    DisplayRecord record;
    record.id = stream.displayID;
    record.name = "Screen " + std::to_string(table.size() + 1);
    record.frame = stream.frame;
    record.visibleFrame = stream.frame;
    record.modePixels = {static_cast<int>(stream.frame.width), static_cast<int>(stream.frame.height)};
    record.isMain = table.empty();
    table.push_back(std::move(record));
  }
  return table;
}

void PortalDisplayRegistry::reread() {
  const auto snapshot = session_->snapshot();
  auto table = snapshot.state == DesktopPortalSession::State::started ? tableOf(snapshot.streams)
                                                                      : std::vector<DisplayRecord>{};
  {
    std::lock_guard lock(mutex_);
    if (table == table_) return;
    table_ = std::move(table);
  }
  notifyChanged();
}

std::vector<DisplayRecord> PortalDisplayRegistry::displays() const {
  std::lock_guard lock(mutex_);
  return table_;
}

}  // namespace tavrel
