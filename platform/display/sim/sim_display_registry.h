#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/display/display_registry.h"

namespace tavrel {

// A display table that tests change at will. Every change that alters the table raises the
// change notice once; a change that leaves it as it was raises nothing.
class SimDisplayRegistry : public DisplayRegistry {
 public:
  // One 1920 x 1080 main display, id 1, scale 1, named "Built-in Display".
  SimDisplayRegistry();
  explicit SimDisplayRegistry(std::vector<DisplayRecord> table);

  std::vector<DisplayRecord> displays() const override;

  // A record with the usual defaults: the visible frame is the frame, the mode is `scale`
  // times the frame's size, the panel is 96 dpi.
  static DisplayRecord makeRecord(DisplayID id, std::string name, DisplayRect frame, double scale = 1);

  void setDisplays(std::vector<DisplayRecord> table);
  // Appends, or replaces the record with the same id.
  void add(DisplayRecord record);
  void remove(DisplayID id);
  // No-op for an unknown id.
  void update(DisplayID id, const std::function<void(DisplayRecord&)>& change);
  void setMirror(DisplayID id, DisplayID mirrors);
  // Changes the scale and the mode's pixel size with it; the frame in points stays.
  void setScale(DisplayID id, double scale);
  void setActive(DisplayID id, bool active);
  // Makes `id` the main display (and no other).
  void setMain(DisplayID id);

 private:
  void change(const std::function<void(std::vector<DisplayRecord>&)>& edit);

  mutable std::mutex mutex_;
  std::vector<DisplayRecord> table_;
};

}  // namespace tavrel
