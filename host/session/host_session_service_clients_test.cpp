#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/protocol/file_send_acknowledgements.h"
#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

namespace tavrel::testing {
namespace {

class ClientLifeTest : public ::testing::Test {
 protected:
  void SetUp() override { bench.make(); }
  HostSessionService& service() { return *bench.service; }
  NeighbourJournal& journal() { return *bench.neighbours.journal; }
  PipelineClosures& closures(HostClientID id) { return bench.neighbours.closures.at(id); }
  FakeHostClientPipeline& pipeline(HostClientID id) { return *bench.neighbours.pipelines.at(id); }
  void remove(HostClientID id) { bench.onMain([&] { service().removeClient(id); }); }
  // Where `entry` stands in the journal; the end when it is not there.
  std::size_t at(const std::string& entry) {
    const auto entries = journal().entries();
    return static_cast<std::size_t>(std::find(entries.begin(), entries.end(), entry) - entries.begin());
  }

  SessionBench bench;
};

// ------------------------------------------------------------------ memory

// Each leaving gives memory back after the client's pipeline stopped; with none left the
// encoder prepared for a viewer goes and the host keeps trimming for a while (the late frees of
// the session's threads), then stops; a client that arrives stops it at once.
TEST_F(ClientLifeTest, LeavingGivesMemoryBackAndAnIdleHostKeepsDoingSoForAWhile) {
  const HostClientID first = bench.addLANClient();
  const HostClientID second = bench.addP2PClient();
  remove(first);
  EXPECT_EQ(journal().count("memory.trim"), 1u);
  EXPECT_GT(at("memory.trim"), at("pipeline.stop " + first.shortID()));
  bench.scheduler.advance(IdleMemoryTrim::kIdleSpan);
  EXPECT_EQ(journal().count("memory.trim"), 1u) << "a streaming host is not trimmed on a timer";

  EXPECT_EQ(journal().count("encoder.dropPrepared"), 0u);
  remove(second);
  EXPECT_EQ(journal().count("encoder.dropPrepared"), 1u);
  bench.scheduler.advance(IdleMemoryTrim::kInterval);
  EXPECT_EQ(journal().count("memory.trim"), 3u);
  bench.addLANClient();
  bench.scheduler.advance(IdleMemoryTrim::kIdleSpan);
  EXPECT_EQ(journal().count("memory.trim"), 3u);
}

// ------------------------------------------------------------------ the pipeline's closures

TEST_F(ClientLifeTest, VideoGoesStraightToTheClientsOwnTransport) {
  const HostClientID lan = bench.addLANClient();
  const HostClientID p2p = bench.addP2PClient();
  EXPECT_FALSE(closures(lan).peerToPeer);
  EXPECT_TRUE(closures(p2p).peerToPeer);
  // Called on the encode queue: no main-actor step runs in between.
  closures(lan).sendVideo(VideoFrameData{});
  closures(p2p).sendVideo(VideoFrameData{});
  EXPECT_EQ(journal().count("lan.sendVideo " + lan.shortID()), 1u);
  EXPECT_EQ(journal().count("p2p.sendVideo " + p2p.shortID()), 1u);
  EXPECT_EQ(journal().count("lan.sendVideo " + p2p.shortID()), 0u);

  bench.neighbours.p2p->videoDepths[p2p] = 4;
  EXPECT_EQ(closures(p2p).wireVideoDepth(), 4);
  EXPECT_EQ(closures(lan).wireVideoDepth(), std::nullopt);
}

// The road is chosen once, when the pipeline is made: a frame never asks the session's route
// lookup again, so it reaches the same transport whatever that lookup later says.
TEST_F(ClientLifeTest, VideoRoadIsChosenOncePerClient) {
  const HostClientID lan = bench.addLANClient();
  const HostClientID p2p = bench.addP2PClient();
  bench.onMain([&] {
    service().setPeerTransport(p2p, HostSessionService::PeerTransport::lan);
    service().setPeerTransport(lan, HostSessionService::PeerTransport::p2p);
  });
  closures(lan).sendVideo(VideoFrameData{});
  closures(p2p).sendVideo(VideoFrameData{});
  EXPECT_EQ(journal().count("lan.sendVideo " + lan.shortID()), 1u);
  EXPECT_EQ(journal().count("p2p.sendVideo " + p2p.shortID()), 1u);
  EXPECT_EQ(journal().count("p2p.sendVideo " + lan.shortID()), 0u);
  EXPECT_EQ(journal().count("lan.sendVideo " + p2p.shortID()), 0u);
}

TEST_F(ClientLifeTest, ClosuresDoNothingOnceTheSessionIsGone) {
  const HostClientID id = bench.addLANClient();
  PipelineClosures links = closures(id);
  bench.onMain([&] { bench.service.reset(); });
  const auto sentBefore = journal().count("lan.");
  links.sendVideo(VideoFrameData{});
  links.sendControl(msg::HostLockState{true});
  EXPECT_EQ(journal().count("lan."), sentBefore);
  EXPECT_TRUE(links.getCrossableDisplays().empty());
  EXPECT_FALSE(links.getDisplayInfo().has_value());
  EXPECT_FALSE(links.wireVideoDepth().has_value());
  std::optional<CaptureStartResult> result;
  bench.onMain([&] {
    spawn(bench.scheduler, [&result, &links]() -> Task<void> {
      auto start = links.ensureSharedCapture();
      result = co_await std::move(start);
    });
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, CaptureFailureKind::notRunning);
}

TEST_F(ClientLifeTest, ClosuresReachTheSessionsServices) {
  LogCapture log;
  const HostClientID id = bench.addLANClient();
  EXPECT_EQ(log.count("TavrelMac:client=" + id.shortID() + " pipeline attached (clients=1)"), 1u);
  bench.onMain([&] { EXPECT_EQ(service().pipeline(id).get(), &pipeline(id)); });
  EXPECT_EQ(log.count("pipeline attached"), 1u) << "a second ask answers the same pipeline";

  int changes = 0;
  auto watch = service().statusDetail.observe([&] { ++changes; });
  bench.onMain([&] {
    closures(id).setStatusDetail(std::string("Encoder stalled"));
    closures(id).setStatusDetail(std::string("Encoder stalled"));
  });
  EXPECT_EQ(changes, 1);

  closures(id).onPointerClickGlobal(Point{120, 45});
  EXPECT_EQ(journal().count("textFocus.noteClick"), 0u) << "the click reaches the focus on the main actor";
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(journal().count("textFocus.noteClick 120,45"), 1u);

  bench.onMain([&] {
    closures(id).onPipelineFailed("capture start failed", std::nullopt);
    closures(id).onViewerActivityChanged();
  });
  EXPECT_EQ(journal().count("capture.handlePipelineFailure " + id.shortID() + " capture start failed"), 1u);
  EXPECT_EQ(journal().count("capture.updateViewerActivity"), 1u);
  std::optional<CaptureStartResult> result;
  auto& links = closures(id);
  bench.onMain([&] {
    spawn(bench.scheduler, [&result, &links]() -> Task<void> {
      auto start = links.ensureSharedCapture();
      result = co_await std::move(start);
    });
  });
  EXPECT_EQ(journal().count("capture.ensureCapture " + id.shortID()), 1u);
  ASSERT_TRUE(result && result->has_value());
}

// ------------------------------------------------------------------ capture fan-out

TEST_F(ClientLifeTest, FramesReachThePipelinesOfTheirSurfaceOnly) {
  auto& shared = *bench.neighbours.surface;
  // The client session layer wires the shared surface; these tests fake that layer.
  bench.onMain([&] { service().wireSurfaceCallbacks(service().surface); });
  shared.onSampleArrived();
  shared.onCompleteFrame();
  shared.deliverFrame({}, std::nullopt);  // nobody watches yet
  EXPECT_GT(service().sckCallbackFPSCounter.fps(), 0) << "counted without a viewer";
  EXPECT_GT(service().captureFPSCounter.fps(), 0);

  const HostClientID onShared = bench.addLANClient();
  const HostClientID onSide = bench.addLANClient();
  auto sideSurface = std::make_shared<FakeHostCaptureSurface>(bench.neighbours.journal);
  auto orphanSurface = std::make_shared<FakeHostCaptureSurface>(bench.neighbours.journal);
  bench.onMain([&] {
    auto side = std::make_shared<HostCapturePort>();
    side->surface = sideSurface;
    side->fixedDisplayID = 2;
    bench.neighbours.capture->onOwnDisplay[onSide] = side;
    service().rebuildPipelineLookups();
    service().wireSurfaceCallbacks(sideSurface);
    service().wireSurfaceCallbacks(orphanSurface);
  });
  // Straight from the capture's thread: no main-actor step runs in between.
  shared.deliverFrame({}, std::nullopt);
  sideSurface->deliverFrame({}, std::nullopt);
  sideSurface->deliverFrame({}, std::nullopt);
  orphanSurface->deliverFrame({}, std::nullopt);
  EXPECT_EQ(pipeline(onShared).ingested.load(), 1);
  EXPECT_EQ(pipeline(onSide).ingested.load(), 2);
  EXPECT_EQ(orphanSurface->watcherCount(), 0u);
}

TEST_F(ClientLifeTest, APipelineWatchesFromItsAttachUntilItsDetachAndFollowsItsDisplay) {
  auto& shared = *bench.neighbours.surface;
  const HostClientID id = bench.addLANClient();
  const HostClientID stays = bench.addLANClient();
  auto sideSurface = std::make_shared<FakeHostCaptureSurface>(bench.neighbours.journal);
  const CapturedFrame frame{nullptr, MediaTime::make(42, 600)};
  shared.deliverFrame(frame, std::nullopt);
  EXPECT_EQ(pipeline(id).ingested.load(), 1) << "attached: it watches the shared surface";
  EXPECT_EQ(shared.watcherCount(), 2u);

  // It moves to a display of its own, and back.
  const auto move = [&](std::shared_ptr<HostCapturePort> side) {
    bench.onMain([&] {
      if (side) {
        bench.neighbours.capture->onOwnDisplay[id] = side;
      } else {
        bench.neighbours.capture->onOwnDisplay.erase(id);
      }
      service().rebuildPipelineLookups();
    });
  };
  auto side = std::make_shared<HostCapturePort>();
  side->surface = sideSurface;
  side->fixedDisplayID = 2;
  move(side);
  shared.deliverFrame(frame, std::nullopt);
  sideSurface->deliverFrame(frame, std::nullopt);
  EXPECT_EQ(pipeline(id).ingested.load(), 2) << "the shared frame no longer reaches it";
  EXPECT_EQ(pipeline(stays).ingested.load(), 2);
  bench.onMain([&] { EXPECT_EQ(service().surfaceWatchers().surfaceOf(pipeline(id)), sideSurface); });
  move(nullptr);
  sideSurface->deliverFrame(frame, std::nullopt);
  shared.deliverFrame(frame, std::nullopt);
  EXPECT_EQ(pipeline(id).ingested.load(), 3);
  EXPECT_EQ(sideSurface->watcherCount(), 0u);

  // A rebuild that changes nothing for it keeps its one subscription: no frame doubled.
  bench.onMain([&] { service().rebuildPipelineLookups(); });
  shared.deliverFrame(frame, std::nullopt);
  EXPECT_EQ(pipeline(id).ingested.load(), 4);

  auto kept = bench.neighbours.pipelines.at(id);  // the test's hold outlives the client
  remove(id);
  shared.deliverFrame(frame, std::nullopt);
  EXPECT_EQ(kept->ingested.load(), 4) << "detached: it hears no more";
  EXPECT_EQ(pipeline(stays).ingested.load(), 5);
  EXPECT_EQ(shared.watcherCount(), 1u);
}

// ------------------------------------------------------------------ removal

TEST_F(ClientLifeTest, TheLastClientLeavingStopsItsPipelineTheSurfaceAndTheTextFocus) {
  LogCapture log;
  const HostClientID id = bench.addLANClient();
  bench.authorize(id);
  bench.onMain([&] { service().updateTextFocusWatching(); });
  remove(id);
  // Held input is released before the stream stops, and forgotten after.
  const std::size_t flush = at("input.flushInput " + id.shortID());
  const std::size_t stop = at("pipeline.stop " + id.shortID());
  const std::size_t forget = at("input.forgetClient " + id.shortID());
  EXPECT_LT(at("pipeline.logSessionEnd " + id.shortID()), flush);
  EXPECT_LT(flush, stop);
  EXPECT_LT(stop, forget);
  EXPECT_LT(forget, journal().entries().size());
  EXPECT_EQ(journal().count("capture.scheduleSurfaceStop shared last peer left"), 1u);
  EXPECT_EQ(journal().count("textFocus.stop"), 1u);
  EXPECT_EQ(log.count("TavrelMac:client=" + id.shortID() + " pipeline removed (clients=0)"), 1u);
  EXPECT_TRUE(service().lastAuthorizedPeerLeftAt.has_value());

  // A second removal finds nothing to do and says nothing.
  const auto entries = journal().entries().size();
  const auto lines = log.lines().size();
  remove(id);
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(journal().count("pipeline.stop"), 1u);
  EXPECT_EQ(journal().count("capture.scheduleSurfaceStop"), 1u);
  (void)entries;
}

// Every service that keeps something per client hears of the departure once, in this order.
TEST_F(ClientLifeTest, RemovalTellsEachServiceInItsTurnAndASecondRemovalTellsNobody) {
  LogCapture log;
  const HostClientID id = bench.addLANClient();
  bench.authorize(id);
  auto book = FileSendAcknowledgements::make(bench.scheduler);
  const Uuid transfer = Uuid::random();
  AddedDisplays* added = nullptr;
  bench.onMain([&] {
    service().contextMenus();
    added = &service().addedDisplays();
    bench.neighbours.addedDisplays->put("phone-a", 1, 501).watchers = {id};
    service().clientSession(id).setAudioOn(true);
    service().clientSession(id).setLinkProbing(true);
    service().clientSession(id).setFileSendAcks(book);
    book->begin(transfer);
  });
  bench.neighbours.clientLogs->asked[id] = "/tmp/asked";
  journal().clear();
  remove(id);

  const std::string c = " " + id.shortID();
  const std::vector<std::string> order = {
      "capture.closeDesks" + c + " its device left",
      "capture.armDeviceGraceWatch",
      "addedDisplays.unwatch" + c,
      "audio.setListening 0" + c,
      "mic.clientLeft" + c,
      "camera.clientLeft" + c,
      "lan.wipeLANSession" + c,
      "capture.refreshLinkProbes",
      "fileDrop.peerDropped" + c,
      "fileSend.peerDropped" + c,
      "clipboardMirrorLane.peerDropped" + c,
      "clientLogs.forget" + c,
      "contextMenus.peerDropped" + c,
      "cursor.peerDropped" + c,
      "handlers.clientRemoved" + c,
      "capture.settleFitScreenAfterPeerDrop" + c,
      "pipeline.logSessionEnd" + c,
      "input.flushInput" + c,
      "pipeline.stop" + c,
      "input.forgetClient" + c,
      "capture.scheduleSurfaceStop shared last peer left",
  };
  const auto entries = journal().entries();
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(journal().count(order[i]), 1u);
    if (i > 0) {
      EXPECT_LT(at(order[i - 1]), at(order[i]));
    }
  }
  EXPECT_TRUE(added->displays.begin()->second.watchers.empty());
  EXPECT_FALSE(bench.neighbours.clientLogs->asked.contains(id));
  bench.onMain([&] { EXPECT_FALSE(book->isTracked(transfer)) << "the book ended"; });
  EXPECT_EQ(service().findClientSession(id), nullptr) << "the probe and the book went with the client's object";

  const auto lines = log.lines().size();
  remove(id);
  EXPECT_EQ(journal().entries(), entries) << "nobody is told twice";
  EXPECT_EQ(log.lines().size(), lines);
}

// Sound is given back only by a listener, and the grace watch starts only when the last
// authorised device leaves.
TEST_F(ClientLifeTest, OnlyWhatTheClientHeldIsGivenBack) {
  struct Case {
    const char* name;
    bool authorised;
    bool otherAuthorised;
    bool listening;
    bool stamped;
    bool graceWatch;
  };
  const Case cases[] = {
      {"the last authorised device", true, false, true, true, true},
      {"one of two authorised devices", true, true, false, true, false},
      {"never authorised", false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostClientID leaving = bench.addLANClient();
    const HostClientID other = bench.addLANClient();
    if (c.authorised) bench.authorize(leaving);
    if (c.otherAuthorised) bench.authorize(other);
    bench.onMain([&] {
      service().lastAuthorizedPeerLeftAt = std::nullopt;
      if (c.listening) service().clientSession(leaving).setAudioOn(true);
    });
    journal().clear();
    remove(leaving);
    EXPECT_EQ(service().lastAuthorizedPeerLeftAt.has_value(), c.stamped);
    EXPECT_EQ(journal().count("capture.armDeviceGraceWatch"), c.graceWatch ? 1u : 0u);
    EXPECT_EQ(journal().count("audio.setListening"), c.listening ? 1u : 0u);
    EXPECT_EQ(journal().count("mic.clientLeft " + leaving.shortID()), 1u);
    remove(other);
  }
}

TEST_F(ClientLifeTest, AClientOnAnotherDisplayLeavesItRememberedForItsPhone) {
  const HostClientID stays = bench.addLANClient();
  const HostClientID leaves = bench.addLANClient();
  bench.onMain([&] {
    service().clientSession(leaves).setPhoneEndpointID("phone-a");
    auto side = std::make_shared<HostCapturePort>();
    side->fixedDisplayID = 2;
    bench.neighbours.capture->onOwnDisplay[leaves] = side;
  });
  remove(leaves);
  EXPECT_EQ(service().displayDeviceLeftOn.at("phone-a"), 2u);
  EXPECT_EQ(journal().count("capture.scheduleSurfaceStop 2 its device left"), 1u);
  EXPECT_EQ(journal().count("capture.scheduleSurfaceStop shared"), 0u) << "a client remains";
  EXPECT_EQ(journal().count("capture.updateViewerActivity"), 1u);
  EXPECT_FALSE(service().lastAuthorizedPeerLeftAt.has_value()) << "the client was never authorised";
  (void)stays;
}

TEST_F(ClientLifeTest, RemovalWithoutAPipelineStillClearsTheClient) {
  HostClientID id;
  bench.onMain([&] { id = service().reserveSlot(); });
  bench.onMain([&] {
    service().clientSession(id).setDisplayName("Pocket");
    service().clientSession(id).setLogMark(7);
  });
  remove(id);
  EXPECT_FALSE(service().reservedSlots().contains(id.uuid));
  EXPECT_EQ(bench.readOnMain([&] { return service().findClientSession(id); }), nullptr);
  EXPECT_TRUE(service().retiredClientIDs->contains(id));
  EXPECT_EQ(journal().count("pipeline.stop"), 0u);
}

TEST_F(ClientLifeTest, FillTheScreenOfALeavingClientKnowsWhetherOtherDevicesRemain) {
  struct Case {
    const char* name;
    bool owns;
    const char* otherPhone;  // the other client's phone; none: no other client
    const char* expected;
  };
  const Case cases[] = {
      {"only device", true, nullptr, " owner only"},
      {"same phone dialled twice", true, "phone-a", " owner only"},
      {"another device connected", true, "phone-b", " owner"},
      {"not the owner", false, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostClientID leaving = bench.addLANClient();
    std::optional<HostClientID> other;
    if (c.otherPhone) other = bench.addLANClient();
    bench.onMain([&] {
      service().clientSession(leaving).setPhoneEndpointID("phone-a");
      if (other) service().clientSession(*other).setPhoneEndpointID(c.otherPhone);
    });
    bench.neighbours.fitScreen->owner = c.owns ? std::optional<HostClientID>(leaving) : std::nullopt;
    remove(leaving);
    EXPECT_EQ(journal().count("capture.settleFitScreenAfterPeerDrop " + leaving.shortID() + c.expected), 1u);
    EXPECT_EQ(journal().matching("capture.settleFitScreenAfterPeerDrop " + leaving.shortID()).size(), 1u);
    if (other) remove(*other);
  }
}

// ------------------------------------------------------------------ keep active and features

TEST_F(ClientLifeTest, KeepActiveIsOfferedOncePerUser) {
  bench.onMain([&] {
    service().offerKeepActiveIfNeeded();
    service().offerKeepActiveIfNeeded();
  });
  EXPECT_EQ(journal().count("windows.openSettings 0"), 1u);
  EXPECT_TRUE(service().keepActiveOfferVisible.get());
  bench.onMain([&] { service().acceptKeepActiveOffer(); });
  EXPECT_FALSE(service().keepActiveOfferVisible.get());
  EXPECT_TRUE(service().keepActive().get());
}

TEST_F(ClientLifeTest, ForwardingIsAnnouncedOnlyWhileTheDatabaseReads) {
  auto& forwarder = *bench.neighbours.notificationForwarding;
  struct Case {
    bool enabled;
    bool readable;
    bool addsDisplays;
  };
  for (const Case c : {Case{true, false, false}, Case{true, true, false}, Case{false, true, true}}) {
    forwarder.enabled = c.enabled;
    forwarder.databaseOpens = c.readable;
    bench.neighbours.displays->interfaceAvailable = c.addsDisplays;
    HostFeatures features;
    bench.onMain([&] { features = service().currentHostFeatures(); });
    EXPECT_EQ(features.contains(HostFeatures::forwardsNotifications), c.enabled && c.readable);
    EXPECT_EQ(features.contains(HostFeatures::addDisplays), c.addsDisplays);
    EXPECT_TRUE(features.contains(HostFeatures::desks));
  }
}

}  // namespace
}  // namespace tavrel::testing
