// The check that a capture of a pool display shows that display, and the rebuild of every added
// display when it does not: the system can hand one virtual display's stream another's picture
// while the pool holds two or more.

#include <string>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

namespace {

// The platform defect behind a wrong picture.
constexpr std::string_view kDefectReport = "the platform's known capture defect";

Task<void> nothing() { co_return; }

}  // namespace

Task<void> SessionCaptureManager::verifyPoolCapture(std::weak_ptr<SessionCaptureManager> weak,
                                                    std::weak_ptr<HostCapturePort> weakCapture,
                                                    std::uint32_t displayID) {
  static constexpr double kPauses[] = {1.5, 1.0, 2.0};
  for (int look = 1; look <= 3; ++look) {
    const bool slept = co_await sleep(kPauses[look - 1]);
    (void)slept;
    auto self = weak.lock();
    auto capture = weakCapture.lock();
    if (!self || !self->service() || !capture || !capture->surface || !self->env_.verifier) co_return;
    auto surface = capture->surface;
    if (!surface->startState().streaming || surface->streamedDisplayID() != displayID) co_return;
    auto frame = surface->latestFrame();
    if (!frame.image) co_return;
    auto verifier = self->env_.verifier;
    self.reset();
    Task<std::optional<HostCaptureVerifierPort::Comparison>> compare = verifier->compare(frame, displayID);
    const auto comparison = co_await std::move(compare);
    self = weak.lock();
    auto s = self ? self->service() : nullptr;
    if (!s || !comparison) co_return;
    if (comparison->looksRight) {
      TavrelLogSink::emit(
          "TavrelMac:vpool capture of display %u shows it (screenshot difference %.0f, colour %.0f, look %d)",
          static_cast<std::uint64_t>(displayID), comparison->lumaDifference, comparison->chromaDifference,
          static_cast<std::int64_t>(look));
      self->rebuildDidNotMend_ = false;
      co_return;
    }
    if (look == 2) {
      TavrelLogSink::emit("TavrelMac:vpool capture of display %u does NOT show it — " + std::string(kDefectReport) +
                              " (stream mean %.0f, screenshot %.0f, difference %.0f, colour %.0f)",
                          static_cast<std::uint64_t>(displayID), comparison->streamMeanLuma,
                          comparison->screenshotMeanLuma, comparison->lumaDifference, comparison->chromaDifference);
    } else if (look == 3) {
      TavrelLogSink::emit("TavrelMac:vpool capture of display %u still does not show it, 2 s on",
                          static_cast<std::uint64_t>(displayID));
      self->requestPoolRebuild(displayID);
    }
  }
}

void SessionCaptureManager::setPoolRebuildGuard(const PoolRebuildGuard& guard) {
  requireOn(main());
  rebuildingEveryDisplay_ = guard.running;
  lastRebuildEveryDisplay_ = guard.lastAt;
  rebuildDidNotMend_ = guard.didNotMend;
}

void SessionCaptureManager::requestPoolRebuild(std::uint32_t displayID) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  const auto id = static_cast<std::uint64_t>(displayID);
  if (rebuildingEveryDisplay_) {
    TavrelLogSink::emit("TavrelMac:vpool rebuild for display %u not run — %@", id, std::string("one is running"));
    return;
  }
  if (rebuildDidNotMend_) {
    TavrelLogSink::emit("TavrelMac:vpool rebuild for display %u not run — %@", id,
                        std::string("the last one did not mend this Mac; again once a capture shows its display, or "
                                    "when TavrelMac reopens"));
    return;
  }
  const double now = wallNow();
  if (lastRebuildEveryDisplay_ && now - *lastRebuildEveryDisplay_ < kRebuildEverySeconds) {
    rebuildDidNotMend_ = true;
    TavrelLogSink::emit(
        "TavrelMac:vpool rebuild did not mend display %u — %.0f s after it, still another display's picture; not "
        "rebuilt again until a capture shows its display, or TavrelMac reopens",
        id, now - *lastRebuildEveryDisplay_);
    return;
  }
  if (s->headlessDisplay()->virtualDisplayID()) {
    TavrelLogSink::emit(
        "TavrelMac:vpool rebuild for display %u not run — this headless Mac's stand-in is its only screen; quitting "
        "and reopening TavrelMac makes every display afresh",
        id);
    return;
  }
  rebuildingEveryDisplay_ = true;
  lastRebuildEveryDisplay_ = now;
  TavrelLogSink::emit("TavrelMac:vpool rebuilding every display — display %u streams another display's picture (" +
                          std::string(kDefectReport) + ")",
                      id);
  s->fitScreen()->end("every display rebuilt",
                    "Tavrel remade this computer's displays to fix a picture that showed the wrong screen. Choose "
                    "Fill the Screen again to fill this screen.");
  std::weak_ptr<SessionCaptureManager> weak = weakSelf();
  s->enqueueAddedDisplayChange("rebuild every display", true, [weak]() -> Task<void> {
    auto self = weak.lock();
    if (!self) return nothing();
    return self->rebuildPoolDisplays();
  });
}

Task<void> SessionCaptureManager::rebuildPoolDisplays() {
  auto keep = shared_from_this();
  auto s = service();
  if (!s) co_return;
  auto& added = s->addedDisplays();
  const auto snapshots = added.currentSnapshots();
  const auto n = static_cast<std::int64_t>(snapshots.size());
  for (const auto& snapshot : snapshots) {
    added.remove(snapshot.key, "every display rebuilt — " + std::string(kDefectReport), false);
  }
  TavrelLogSink::emit("TavrelMac:vpool rebuild — %d added display(s) removed, %d left in the pool", n,
                      static_cast<std::int64_t>(env_.pool->memberDisplayIDs().size()));
  std::vector<AddedDisplays::Snapshot> pass = snapshots;
  std::vector<AddedDisplays::Snapshot> failed;
  for (int round = 0; round < 2 && !pass.empty(); ++round) {
    failed.clear();
    for (const auto& snapshot : pass) {
      Task<AddedDisplays::AddResult> add =
          added.add(snapshot.key.device, snapshot.deviceName, snapshot.key.number, snapshot.useAsDisplay,
                    snapshot.shape, snapshot.origin);
      const auto result = co_await std::move(add);
      if (!service()) co_return;
      if (!result) failed.push_back(snapshot);
    }
    if (round == 0 && !failed.empty()) {
      TavrelLogSink::emit("TavrelMac:vpool rebuild — %d of %d made again; the rest once more in 2 s",
                          n - static_cast<std::int64_t>(failed.size()), n);
      const bool slept = co_await sleep(2.0);
      (void)slept;
      if (!service()) co_return;
      pass = failed;
    } else {
      break;
    }
  }
  TavrelLogSink::emit("TavrelMac:vpool rebuild done — %d of %d added display(s) made again",
                      n - static_cast<std::int64_t>(failed.size()), n);
  rebuildingEveryDisplay_ = false;
}

}  // namespace tavrel
