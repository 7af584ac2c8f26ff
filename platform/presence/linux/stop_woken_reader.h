#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace tavrel {

// Ends a watch's reader thread, which polls an event descriptor beside its source: the reader is
// taken out under the watch's lock, its handler silenced, then woken and joined outside the lock
// (the thread may be posting to an executor that waits on that lock).
template <typename Reader>
void stopWokenReader(std::mutex& mutex, std::unique_ptr<Reader>& slot) {
  std::unique_ptr<Reader> reader;
  {
    std::lock_guard lock(mutex);
    reader = std::move(slot);
  }
  if (!reader) return;
  *reader->live = false;
  reader->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(reader->wakeFd, &one, sizeof one);
  if (reader->thread.joinable()) reader->thread.join();
}

}  // namespace tavrel
