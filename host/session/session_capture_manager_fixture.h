#pragma once

// The session service with its real capture manager on virtual time: the surfaces are real
// capture surfaces over the simulated capture backend and the simulated display registry;
// every other neighbour is a recording fake.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/manual_scheduler.h"
#include "host/capture/host_capture_surface.h"
#include "host/displays/host_fit_screen_session.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"
#include "host/session/session_capture_manager.h"
#include "host/capture/capture_surface_adapter.h"
#include "host/ports/testing/fake_capture_management.h"
#include "host/ports/testing/fake_display_services.h"
#include "host/ports/testing/neighbour_bench.h"
#include "platform/capture/sim/sim_screen_capture.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/display/sim/sim_virtual_displays.h"
#include "platform/video/pixel_buffer.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/temp_dir.h"

namespace tavrel::testing {

// A pipeline whose start and refit are counted, and which keeps what it saw of its frames.
class CountingPipeline : public FakeHostClientPipeline {
 public:
  struct Seen {
    int width = 0;
    MediaTime presentationTime;
  };
  using FakeHostClientPipeline::FakeHostClientPipeline;
  void ingest(const CapturedFrame& frame, const std::optional<std::vector<Rect>>& dirty) override {
    FakeHostClientPipeline::ingest(frame, dirty);
    std::lock_guard lock(seenLock);
    seen.push_back({frame.image ? frame.image->width() : 0, frame.presentationTime});
  }
  std::vector<Seen> frames() {
    std::lock_guard lock(seenLock);
    return seen;
  }
  void videoRouteReady() override { ++routeReadyCalls; }
  void refitAfterDisplaySwitch() override { ++refits; }
  void prepareForDisplay(int pixelWidth, int pixelHeight) override { preparedFor.push_back({pixelWidth, pixelHeight}); }
  void logSessionEnd() override { ++sessionEnds; }
  void stop() override { ++stops; }
  void makeActiveViewer(bool active = true) {
    viewerActive = active;
    hasVideoRoute = true;
  }
  int routeReadyCalls = 0;
  int refits = 0;
  std::vector<std::pair<int, int>> preparedFor;
  int sessionEnds = 0;
  int stops = 0;
  std::mutex seenLock;
  std::vector<Seen> seen;  // under seenLock
};

// The cursor service's side of the cursor decision.
class CursorWishes : public FakeHostCursorService {
 public:
  using FakeHostCursorService::FakeHostCursorService;
  std::set<HostClientID> peersWantingLocalCursor() const override { return wanting; }
  bool refreshCurrentShape() override { return holdsShape; }
  bool knows(HostClientID client) const override { return known.contains(client); }
  void setDrawLocally(bool on, HostClientID client) override { drawLocally[client] = on; }
  void sendState(HostClientID client) override { statesSent.push_back(client); }
  std::set<HostClientID> wanting;
  std::set<HostClientID> known;
  bool holdsShape = true;
  std::map<HostClientID, bool> drawLocally;
  std::vector<HostClientID> statesSent;
};

// A surface that keeps the cursor answers for the test to give, in any order.
class HeldAnswerSurface : public HostCaptureSurfacePort {
 public:
  void stop() override {}
  std::optional<std::uint32_t> preferredDisplayID() const override { return preferred; }
  void setPreferredDisplayID(std::optional<std::uint32_t> displayID) override { preferred = displayID; }
  void setShowsCursor(bool shows, std::function<void(bool)> completion) override {
    showsCursor = shows;
    if (completion) answers.push_back(std::move(completion));
  }
  std::optional<std::uint32_t> preferred;
  bool showsCursor = true;
  std::vector<std::function<void(bool)>> answers;
};

class SettlingFitScreen : public FakeFitScreenSession {
 public:
  using FakeFitScreenSession::FakeFitScreenSession;
  bool isEntering() const override { return entering; }
  bool entering = false;
};

class CaptureNeighbours : public NeighbourBench {
 public:
  CaptureNeighbours(ManualScheduler& scheduler, DisplayRegistry& displays, ScreenCapture& capture)
      : scheduler_(scheduler), displays_(displays), capture_(capture) {}

  std::shared_ptr<HostCaptureSurfacePort> makeSurface() override {
    if (holdAnswers) {
      held.push_back(std::make_shared<HeldAnswerSurface>());
      return held.back();
    }
    auto surface = CaptureSurfaceAdapter::make(
        tavrel::HostCaptureSurface::make(CaptureEnvironment{scheduler_, scheduler_, capture_, displays_}));
    surfaces.push_back(surface);
    return surface;
  }
  std::shared_ptr<HostCursorService> makeCursorService() override {
    cursor = std::make_shared<CursorWishes>(journal);
    return cursor;
  }
  std::shared_ptr<FitScreenSession> makeFitScreen() override {
    if (virtualDisplayBackend) {
      hostFit = HostFitScreenSession::make(
          HostVirtualDisplayPool::make(scheduler_, virtualDisplayRegistry, virtualDisplayBackend));
      return hostFit;
    }
    fit = std::make_shared<SettlingFitScreen>(journal);
    return fit;
  }
  std::shared_ptr<HostClientPipelinePort> makePipeline(HostClientID client, PipelineClosures) override {
    auto pipeline = std::make_shared<CountingPipeline>(client, journal);
    counting[client] = pipeline;
    return pipeline;
  }
  std::shared_ptr<SessionCaptureManagement> captureManagement() override { return manager; }

  std::shared_ptr<SessionCaptureManager> manager;
  // Set: surfaces keep their cursor answers instead of running a simulated stream.
  bool holdAnswers = false;
  std::vector<std::shared_ptr<HeldAnswerSurface>> held;
  std::vector<std::shared_ptr<CaptureSurfaceAdapter>> surfaces;
  std::shared_ptr<CursorWishes> cursor;
  std::shared_ptr<SettlingFitScreen> fit;
  // Set before the service is made: Fill the Screen is the host's own, over these simulated
  // virtual displays, and `fit` stays unset.
  std::shared_ptr<SimDisplayRegistry> virtualDisplayRegistry;
  std::shared_ptr<SimVirtualDisplays> virtualDisplayBackend;
  std::shared_ptr<HostFitScreenSession> hostFit;
  std::map<HostClientID, std::shared_ptr<CountingPipeline>> counting;
  std::shared_ptr<FakeVirtualDisplayService> virtualDisplays = std::make_shared<FakeVirtualDisplayService>();
  std::shared_ptr<FakeCaptureVerifier> verifier = std::make_shared<FakeCaptureVerifier>();
  std::shared_ptr<FakeFrontWindowLocator> frontWindows = std::make_shared<FakeFrontWindowLocator>();
  std::vector<DeskPipelineRequest> deskPipelines;
  int localActivityWatchUpdates = 0;
  // Set before the service is made: the manager is told no display can be captured.
  bool displaysCannotBeCaptured = false;

 private:
  ManualScheduler& scheduler_;
  DisplayRegistry& displays_;
  ScreenCapture& capture_;
};

// The manager and the session service over `neighbours`, made on the scheduler's main actor.
inline std::shared_ptr<HostSessionService> makeCaptureSession(ManualScheduler& scheduler, DisplayRegistry& displays,
                                                              UserDefaults& defaults, CaptureNeighbours& neighbours) {
  neighbours.manager = SessionCaptureManager::make({.mainActor = &scheduler,
                                                    .displays = &displays,
                                                    .power = neighbours.powerControl,
                                                    .pool = neighbours.pool,
                                                    .makeSurface = [&neighbours] { return neighbours.makeSurface(); },
                                                    .makeBackdropCache = {},
                                                    .wireSurface = {},
                                                    .makeDeskPipeline =
                                                        [&neighbours](const DeskPipelineRequest& request) {
                                                          neighbours.deskPipelines.push_back(request);
                                                          return neighbours.makePipeline(request.pipelineID, {});
                                                        },
                                                    .virtualDisplays = neighbours.virtualDisplays,
                                                    .verifier = neighbours.verifier,
                                                    .frontWindows = neighbours.frontWindows,
                                                    .displaysCannotBeCaptured = neighbours.displaysCannotBeCaptured,
                                                    .updateLocalActivityWatch =
                                                        [&neighbours] { ++neighbours.localActivityWatchUpdates; },
                                                    .updateClipboardWatching = {},
                                                    .startLinkProbeTimer = {},
                                                    .stopLinkProbeTimer = {}});
  std::shared_ptr<HostSessionService> service;
  scheduler.post([&] {
    service = HostSessionService::make({.mainActor = &scheduler,
                                        .defaults = &defaults,
                                        .lan = neighbours.lan,
                                        .p2p = neighbours.p2p,
                                        .neighbours = &neighbours,
                                        .queues = &scheduler,
                                        .displays = &displays});
  });
  scheduler.runUntilIdle();
  TAVREL_CHECK(service != nullptr, "the session was not made");
  return service;
}

// Hosting as it runs after its start: the pinned display chosen and described. Main actor.
inline void hostOn(HostSessionService& service, SessionCaptureManager& manager, DisplayRegistry& displays,
                   DisplayID pinned) {
  service.isRunning.set(true);
  manager.setPinnedCaptureDisplayID(pinned);
  service.setDisplayInfo(manager.displayInfoForDisplay(pinned));
  service.surface->setPreferredDisplayID(pinned);
  manager.setLastKnownOnlineDisplayIDs(displays.onlineDisplayIDs());
  service.refreshAvailableCaptureDisplays();
}

// A peer-to-peer client as its transport reports it, authorised, with its phone's endpoint
// identifier; an active viewer unless told otherwise.
inline std::shared_ptr<CountingPipeline> addClient(ManualScheduler& scheduler, HostSessionService& service,
                                                   CaptureNeighbours& neighbours, const std::string& endpoint,
                                                   bool activeViewer) {
  auto id = neighbours.p2p->callbacks().allocateClientID();
  TAVREL_CHECK(id.has_value(), "no identifier");
  neighbours.p2p->callbacks().onClientAdded(*id);
  scheduler.runUntilIdle();
  scheduler.post([&] {
    service.setPeerAuthorized(*id, true);
    if (!endpoint.empty()) service.clientSession(*id).setPhoneEndpointID(endpoint);
    // Cleared, so served: its pipeline is made.
    service.pipeline(*id);
  });
  scheduler.runUntilIdle();
  auto pipeline = neighbours.counting.at(*id);
  if (activeViewer) pipeline->makeActiveViewer();
  return pipeline;
}

class CaptureBench {
 public:
  static constexpr DisplayID kMain = 1;
  static constexpr DisplayID kSide = 2;

  struct Options {
    bool holdAnswers = false;
    // The host's own Fill the Screen over simulated virtual displays, and the real client
    // session layer, instead of their recording fakes.
    bool hostFillTheScreen = false;
    // The desktop's displays cannot be captured (the simulated host's).
    bool displaysCannotBeCaptured = false;
  };

  explicit CaptureBench(bool holdAnswers = false) : CaptureBench(Options{.holdAnswers = holdAnswers}) {}
  explicit CaptureBench(Options options)
      : displays(std::vector<DisplayRecord>{mainRecord(), sideRecord()}),
        capture(displays, scheduler),
        defaults(std::make_unique<UserDefaults>()),
        neighbours(scheduler, displays, capture) {
    neighbours.holdAnswers = options.holdAnswers;
    neighbours.displaysCannotBeCaptured = options.displaysCannotBeCaptured;
    if (options.hostFillTheScreen) {
      // The bench owns the registry; the virtual displays only borrow it.
      neighbours.virtualDisplayRegistry = std::shared_ptr<SimDisplayRegistry>(std::shared_ptr<void>(), &displays);
      neighbours.virtualDisplayBackend = std::make_shared<SimVirtualDisplays>(neighbours.virtualDisplayRegistry);
      neighbours.realHandlers = ClientSessionHandlers::make();
    }
    service = makeCaptureSession(scheduler, displays, *defaults, neighbours);
  }
  ~CaptureBench() {
    capture.dropUnanswered();
    onMain([&] { service.reset(); });
    scheduler.advance(120);
  }
  CaptureBench(const CaptureBench&) = delete;
  CaptureBench& operator=(const CaptureBench&) = delete;

  static DisplayRecord mainRecord() {
    auto record = SimDisplayRegistry::makeRecord(kMain, "Built-in Display", {0, 0, 1440, 900}, 2);
    record.isMain = true;
    record.builtIn = true;
    return record;
  }
  static DisplayRecord sideRecord() { return SimDisplayRegistry::makeRecord(kSide, "Side", {1440, 0, 1920, 1080}); }

  template <class F>
  void onMain(F&& body) {
    bool ran = false;
    scheduler.post([&] {
      body();
      ran = true;
    });
    scheduler.runUntilIdle();
    TAVREL_CHECK(ran, "the main-actor step did not run");
  }

  // Hosting as it runs after its start: the pinned display chosen and described.
  void host(DisplayID pinned = kMain) {
    onMain([&] { hostOn(*service, manager(), displays, pinned); });
  }

  std::shared_ptr<CountingPipeline> client(const std::string& endpoint = {}, bool activeViewer = true) {
    return addClient(scheduler, *service, neighbours, endpoint, activeViewer);
  }

  void name(HostClientID id, std::string displayName) {
    onMain([&] { service->clientSession(id).setDisplayName(displayName); });
  }

  // Starts the shared capture as a pipeline's start would, and runs what it made due.
  std::optional<CaptureStartResult> startPinned(std::optional<HostClientID> forClient = std::nullopt) {
    auto slot = std::make_shared<std::optional<CaptureStartResult>>();
    onMain([&] {
      manager().startPinnedCapture(forClient).start(scheduler, [slot](CaptureStartResult r) {
        *slot = std::move(r);
      });
    });
    return *slot;
  }

  SessionCaptureManager& manager() { return *neighbours.manager; }

  // The messages of one kind sent to a client over its (peer-to-peer) transport, in order.
  template <class M>
  std::vector<M> sentTo(HostClientID client) const {
    std::vector<M> out;
    for (const auto& sent : neighbours.p2p->sent) {
      if (sent.client != client) continue;
      if (const auto* m = sent.message.template getIf<M>()) out.push_back(*m);
    }
    return out;
  }
  CaptureSurfaceAdapter& pinnedSurface() { return *neighbours.surfaces.front(); }

  ManualScheduler scheduler;
  ScopedTavrelHome home;
  SimDisplayRegistry displays;
  SimScreenCapture capture;
  std::unique_ptr<UserDefaults> defaults;
  CaptureNeighbours neighbours;
  std::shared_ptr<HostSessionService> service;
};

// The session makes its added displays on first use; the tests reach them before that.
inline FakeAddedDisplays* addedOf(CaptureBench& bench) {
  if (!bench.neighbours.addedDisplays) bench.onMain([&] { bench.service->addedDisplays(); });
  return bench.neighbours.addedDisplays.get();
}

}  // namespace tavrel::testing
