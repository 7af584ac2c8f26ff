#include "host/app/capture_neighbours.h"

namespace tavrel {

Task<bool> PermissionNeighbour::probeScreenRecording() {
  // The coroutine keeps the permission service alive while it waits for the backend.
  auto permissions = permissions_;
  Task<bool> probe = permissions->probeScreenRecording();
  const bool works = co_await std::move(probe);
  co_return works;
}

}  // namespace tavrel
