#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/system/wakeful_cores.h"

namespace tavrel {

// Tells which pieces of one stream of work (a codec session's frames) come after stillness,
// and keeps the cores awake for those (WakefulCores): a piece handed over while none is
// pending and none ended within `stillness` finds the cores gone idle. Pieces of a busy
// stream follow each other closely enough not to need it. Safe from any thread.
class StillnessWatch {
 public:
  // No cores or no stillness: nothing is ever held.
  StillnessWatch(std::shared_ptr<WakefulCores> cores, std::optional<std::chrono::milliseconds> stillness);

  // A piece handed over; after stillness, a hold to keep until the piece is done (shared, as
  // it rides in copyable tasks), otherwise none.
  std::shared_ptr<WakefulCores::Hold> handedOver();
  // A piece handed over is done (or dropped): call once for each.
  void finished();

 private:
  const std::shared_ptr<WakefulCores> cores_;
  const std::optional<std::chrono::milliseconds> stillness_;
  std::mutex mutex_;
  int pending_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastEnded_;
};

}  // namespace tavrel
