#include "platform/display/sim/sim_display_registry.h"

#include <algorithm>
#include <cmath>

namespace tavrel {

SimDisplayRegistry::SimDisplayRegistry()
    : SimDisplayRegistry({makeRecord(1, "Built-in Display", {0, 0, 1920, 1080})}) {
  update(1, [](DisplayRecord& d) {
    d.isMain = true;
    d.builtIn = true;
  });
}

SimDisplayRegistry::SimDisplayRegistry(std::vector<DisplayRecord> table) : table_(std::move(table)) {}

std::vector<DisplayRecord> SimDisplayRegistry::displays() const {
  std::lock_guard lock(mutex_);
  return table_;
}

DisplayRecord SimDisplayRegistry::makeRecord(DisplayID id, std::string name, DisplayRect frame, double scale) {
  DisplayRecord d;
  d.id = id;
  d.name = std::move(name);
  d.frame = frame;
  d.visibleFrame = frame;
  d.scale = scale;
  d.modePixels = {static_cast<int>(std::lround(frame.width * scale)),
                  static_cast<int>(std::lround(frame.height * scale))};
  d.physicalHeightMm = std::round(frame.height / 96.0 * 25.4);
  return d;
}

void SimDisplayRegistry::setDisplays(std::vector<DisplayRecord> table) {
  change([&](std::vector<DisplayRecord>& t) { t = std::move(table); });
}

void SimDisplayRegistry::add(DisplayRecord record) {
  change([&](std::vector<DisplayRecord>& t) {
    const auto it = std::find_if(t.begin(), t.end(), [&](const DisplayRecord& d) { return d.id == record.id; });
    if (it != t.end()) {
      *it = std::move(record);
    } else {
      t.push_back(std::move(record));
    }
  });
}

void SimDisplayRegistry::remove(DisplayID id) {
  change([&](std::vector<DisplayRecord>& t) {
    std::erase_if(t, [id](const DisplayRecord& d) { return d.id == id; });
    // A mirror of a display that went away shows its own picture again.
    for (auto& d : t) {
      if (d.mirrors == id) d.mirrors = kNoDisplay;
    }
  });
}

void SimDisplayRegistry::update(DisplayID id, const std::function<void(DisplayRecord&)>& edit) {
  change([&](std::vector<DisplayRecord>& t) {
    for (auto& d : t) {
      if (d.id == id) edit(d);
    }
  });
}

void SimDisplayRegistry::setMirror(DisplayID id, DisplayID mirrors) {
  update(id, [mirrors](DisplayRecord& d) { d.mirrors = mirrors; });
}

void SimDisplayRegistry::setScale(DisplayID id, double scale) {
  update(id, [scale](DisplayRecord& d) {
    d.scale = scale;
    d.modePixels = {static_cast<int>(std::lround(d.frame.width * scale)),
                    static_cast<int>(std::lround(d.frame.height * scale))};
  });
}

void SimDisplayRegistry::setActive(DisplayID id, bool active) {
  update(id, [active](DisplayRecord& d) { d.active = active; });
}

void SimDisplayRegistry::setMain(DisplayID id) {
  change([&](std::vector<DisplayRecord>& t) {
    for (auto& d : t) d.isMain = d.id == id;
  });
}

void SimDisplayRegistry::change(const std::function<void(std::vector<DisplayRecord>&)>& edit) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    auto next = table_;
    edit(next);
    changed = next != table_;
    table_ = std::move(next);
  }
  if (changed) notifyChanged();
}

}  // namespace tavrel
