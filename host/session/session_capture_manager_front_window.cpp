// The display of an app's front window, for a client that asked to bring the app forward:
// looked for every 100 ms until the app is active with a window on a display, answered once.

#include <string>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

namespace {

// Counts the client's running watch for as long as the watch lives.
struct WatchSlot {
  std::weak_ptr<SessionCaptureManager> manager;
  HostClientID client;
  ~WatchSlot() {
    if (auto self = manager.lock()) self->endFrontWindowWatch(client);
  }
};

Task<void> watchFrontWindow(std::weak_ptr<SessionCaptureManager> weak, std::string bundleID, HostClientID client,
                            double timeLimit, std::shared_ptr<WatchSlot> slot) {
  // The slot lives as long as this frame and counts the watch until then.
  (void)slot;
  double deadline = 0;
  {
    auto self = weak.lock();
    if (!self) co_return;
    deadline = self->wallNow() + timeLimit;
  }
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (self->wallNow() >= deadline) {
        TavrelLogSink::emit("TavrelMac:client=%@ front window of %@ — none in %.0f s", client.shortID(), bundleID,
                            timeLimit);
        co_return;
      }
    }
    const bool slept = co_await sleep(SessionCaptureManager::kFrontWindowPoll);
    (void)slept;
    auto self = weak.lock();
    auto s = self ? self->service() : nullptr;
    if (!s) co_return;
    auto locator = self->frontWindows();
    if (!locator) continue;
    const auto apps = locator->runningApplications(bundleID);
    if (apps.empty() || !apps.front().isActive) continue;
    const auto display = locator->frontWindowDisplay(apps.front().pid);
    if (!display) continue;
    TavrelLogSink::emit("TavrelMac:client=%@ front window of %@ on display %u", client.shortID(), bundleID,
                        static_cast<std::uint64_t>(*display));
    s->send(msg::FrontWindowDisplay{bundleID, *display}, client);
    co_return;
  }
}

}  // namespace

void SessionCaptureManager::frontWindowDisplay(const std::string& bundleID, HostClientID client, double timeLimit) {
  requireOn(main());
  if (!service()) return;
  // Each watch polls for up to 15 s: a client's burst of requests is answered at once instead.
  int& running = frontWindowWatches_[client];
  if (running >= kMaxFrontWindowWatches) {
    TavrelLogSink::emit("TavrelMac:client=%@ front window of %@ — not looked for, %d watches already running",
                        client.shortID(), bundleID, static_cast<std::int64_t>(running));
    return;
  }
  ++running;
  std::shared_ptr<WatchSlot> slot(new WatchSlot{weakSelf(), client});
  auto handle = watchFrontWindow(weakSelf(), bundleID, client, timeLimit, std::move(slot)).start(main());
  (void)handle;
}

void SessionCaptureManager::endFrontWindowWatch(HostClientID client) {
  auto it = frontWindowWatches_.find(client);
  if (it == frontWindowWatches_.end()) return;
  if (--it->second <= 0) frontWindowWatches_.erase(it);
}

}  // namespace tavrel
