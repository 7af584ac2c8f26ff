#pragma once

#include <cstdio>

#include <memory>
#include <string>

#include "base/first_answer.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/capture_services.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

class FakePermissionService : public PermissionServicePort {
 public:
  ~FakePermissionService() override;
  explicit FakePermissionService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  bool hasScreenRecording() const override { return screenRecording; }
  bool hasAccessibility() const override { return accessibility; }
  bool screenRecordingRefusedByCapture() const override { return refusedByCapture; }
  void refresh() override { journal_->note("permissions.refresh"); }
  void openAccessibilitySettings() override { journal_->note("permissions.open accessibility"); }
  void openPrivacySettings() override { journal_->note("permissions.open privacy"); }
  void openFullDiskAccessSettings() override { journal_->note("permissions.open fullDiskAccess"); }
  Task<bool> probeScreenRecording() override {
    if (probeAnswersLater) return later(laterProbe);
    return probe(screenRecording && !refusedByCapture);
  }
  // Set: the probe answers only when the test settles laterProbe (or never).
  bool probeAnswersLater = false;
  FirstAnswer<bool> laterProbe{false};

  bool screenRecording = true;
  bool accessibility = true;
  bool refusedByCapture = false;

 private:
  static Task<bool> probe(bool answer) { co_return answer; }
  static Task<bool> later(FirstAnswer<bool> answer) {
    const bool value = co_await answer;
    co_return value;
  }
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostCaptureSurface : public HostCaptureSurfacePort {
 public:
  ~FakeHostCaptureSurface() override;
  explicit FakeHostCaptureSurface(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void stop() override {
    journal_->note("surface.stop");
    TavrelLogSink::emit("TavrelMac:surface SCK stopped");
  }
  std::optional<std::uint32_t> preferredDisplayID() const override { return preferred_; }
  void setPreferredDisplayID(std::optional<std::uint32_t> displayID) override { preferred_ = displayID; }
  std::optional<std::uint32_t> streamedDisplayID() override { return streamed; }
  void setLiveSize(Size points, double pixelScale) override {
    char scale[16];
    std::snprintf(scale, sizeof scale, "%.2f", pixelScale);
    journal_->note("surface.setLiveSize " + std::to_string(static_cast<int>(points.width)) + "x" +
                   std::to_string(static_cast<int>(points.height)) + " @" + scale);
  }
  Subscription watchFrames(FrameWatcher watcher) override { return watchers_.subscribe(std::move(watcher)); }
  // A frame from the capture's delivery thread, as the real surface hands it out.
  void deliverFrame(const CapturedFrame& frame, const std::optional<std::vector<Rect>>& dirty) {
    watchers_.deliver(frame, dirty);
  }
  std::size_t watcherCount() const { return watchers_.size(); }
  std::optional<std::uint32_t> streamed;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
  std::optional<std::uint32_t> preferred_;
  SubscriberList<const CapturedFrame&, const std::optional<std::vector<Rect>>&> watchers_;
};

// A client's input target that notes what reaches it.
class FakeClientInputTarget : public ClientInputTargetPort {
 public:
  FakeClientInputTarget(HostClientID id, std::shared_ptr<NeighbourJournal> journal)
      : id(id), journal_(std::move(journal)) {}
  void handleInput(const TavrelMessage& message) override;
  void releaseOpenPress() override { ++pressesReleased; }
  void stop() override { ++stops; }
  const HostClientID id;
  int pressesReleased = 0;
  int stops = 0;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostClientPipeline : public HostClientPipelinePort, public PipelineState {
 public:
  ~FakeHostClientPipeline() override;
  FakeHostClientPipeline(HostClientID id, std::shared_ptr<NeighbourJournal> journal)
      : HostClientPipelinePort(id), fakeInput(std::make_shared<FakeClientInputTarget>(id, journal)),
        journal_(std::move(journal)) {
    input = fakeInput;
  }
  const std::shared_ptr<FakeClientInputTarget> fakeInput;
  // The state the session reads is the fake's own PipelineState fields, set by the test.
  PipelineState snapshot() const override { return static_cast<const PipelineState&>(*this); }
  PipelinePerfSecond takePerfSecond() override {
    ++secondsTaken;
    return std::exchange(nextSecond, PipelinePerfSecond{});
  }
  PerfRates samplePerfRates() override { return rates; }
  PerfRates rates;
  int secondsTaken = 0;
  void addSkippedFrames(int count) override { skippedFrames += count; }
  void applyLinkReport(const LinkStats& stats) override { linkReports.push_back(stats); }
  std::vector<LinkStats> linkReports;
  void videoRouteReady() override {
    hasVideoRoute = true;
    journal_->note("pipeline.videoRouteReady " + id.shortID());
  }
  void handle(const TavrelMessage& message) override;
  void handleViewportUpdate(double, double, ViewportPanPhase) override {
    journal_->note("pipeline.handleViewportUpdate " + id.shortID());
  }
  void drainViewportSamples() override {
    std::vector<ViewportSample> samples;
    {
      std::lock_guard lock(viewportLock);
      viewportWakeScheduled = false;
      samples.swap(pendingViewportSamples);
    }
    ++drains;
    journal_->note("pipeline.drainViewportSamples " + id.shortID() + " " + std::to_string(samples.size()));
    drained.insert(drained.end(), samples.begin(), samples.end());
  }

  void ingest(const CapturedFrame&, const std::optional<std::vector<Rect>>&) override { ++ingested; }
  void logSessionEnd() override { journal_->note("pipeline.logSessionEnd " + id.shortID()); }
  void stop() override { journal_->note("pipeline.stop " + id.shortID()); }

  PipelinePerfSecond nextSecond;
  std::atomic<int> ingested{0};
  std::atomic<int> skippedFrames{0};
  int drains = 0;
  std::vector<ViewportSample> drained;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

inline void FakeHostClientPipeline::handle(const TavrelMessage& message) {
  journal_->note("pipeline.handle " + id.shortID() + " " + std::string(message.typeName()));
}
inline void FakeClientInputTarget::handleInput(const TavrelMessage& message) {
  journal_->note("input.handleInput " + id.shortID() + " " + std::string(message.typeName()));
}

}  // namespace tavrel::testing
