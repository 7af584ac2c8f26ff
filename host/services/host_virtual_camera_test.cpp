// The camera service and sink over the simulated camera graph and decoder, in virtual time:
// who owns the camera and what the others are told, the allowed switch, demand, frames shown
// to readers, key-frame asks and refused input.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/media/h265_decoder_test_support.h"
#include "host/services/host_graph_local_camera.h"
#include "host/services/host_virtual_camera_service.h"
#include "host/services/host_virtual_camera_sink.h"
#include "platform/camera/sim/sim_camera_graph.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::LogCapture;

HostClientID cameraClient(std::uint8_t n) {
  HostClientID id;
  id.uuid.bytes[0] = n;
  return id;
}

VirtualCameraSpec testCameraSpec() {
  return {"quolm.tavrel.camera.device", "Tavrel Camera", "4cc_ccnt_glob_0000", "4cc_cwid_glob_0000",
          "4cc_chgt_glob_0000", "4cc_cmsg_glob_0000", "Open Tavrel on your computer"};
}

// A frame the simulated decoder paints with its number as luma (64 × 36).
VideoFrameData sinkTestFrame(int index, bool key) {
  VideoFrameData frame;
  const std::uint8_t type = key ? hevc::kIdrWRadl : hevc::kTrailR;
  Bytes nal{static_cast<std::uint8_t>(type << 1), 1};
  for (int shift = 56; shift >= 0; shift -= 8) nal.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(index) >> shift));
  Bytes sample;
  hevc::appendLengthPrefixed(sample, nal);
  frame.bufferData = ByteBuffer(std::move(sample));
  frame.presentationTime = index / 30.0;
  frame.decodeTime = frame.presentationTime;
  frame.duration = 1 / 30.0;
  frame.width = 64;
  frame.height = 36;
  frame.isKeyFrame = key;
  if (key) frame.parameterSets = testing::simParameterSets();
  return frame;
}

int cameraCentreLuma(const PixelBuffer& picture) {
  return picture.plane(0)[picture.height() / 2 * picture.stride(0) + picture.width() / 2];
}

class HostVirtualCameraTest : public ::testing::Test {
 protected:
  HostVirtualCameraTest() {
    auto published = graph->publishVirtualCamera(testCameraSpec());
    camera = std::move(*published);
    service = std::make_unique<HostVirtualCameraService>(HostVirtualCameraService::Environment{
        .mainActor = scheduler,
        .defaults = defaults,
        .deviceID = [this] { return camera ? camera->deviceID() : std::nullopt; },
        .cameraAuthorized = [this] { return authorized; },
        .requestCameraAccess =
            [this](std::function<void(bool)> answer) {
              ++accessAsks;
              scheduler.post([this, answer] { answer(graph->checkAccess().has_value()); });
            },
    });
    service->onActiveChanged = [this](std::optional<HostClientID> owner) { owners.push_back(owner); };
    service->onAllowedChanged = [this](bool allowed) { allowedChanges.push_back(allowed); };
    service->onFailure = [this](HostClientID client, const std::string& text) { failures.push_back({client, text}); };
  }

  void makeSink(std::shared_ptr<VirtualCameraNode> node) {
    sink = HostVirtualCameraSink::make(
        {scheduler.makeQueue("quolm.tavrel.camera.sink"), scheduler, scheduler, decoder, std::move(node)});
    sink->onDemandChanged = [this](bool demand) { demands.push_back(demand); };
    sink->onFailure = [this](const std::string& text) { sinkFailures.push_back(text); };
    sink->onNeedKeyframe = [this] { ++keyframeAsks; };
    pump();
  }
  // The service's operations belong to the main actor.
  template <class F>
  void onMain(F body) {
    scheduler.post(std::move(body));
    scheduler.runUntilIdle();
  }
  void pump() {
    scheduler.runUntilIdle();
    while (decoder->deliverAll() > 0) scheduler.runUntilIdle();
  }

  testing::ScopedTavrelHome home;
  ManualScheduler scheduler;
  UserDefaults defaults;
  std::shared_ptr<SimCameraGraph> graph = std::make_shared<SimCameraGraph>(scheduler);
  std::shared_ptr<SimDecoderBackend> decoder = testing::manualSimDecoder();
  std::shared_ptr<VirtualCameraNode> camera;
  bool authorized = true;
  std::unique_ptr<HostVirtualCameraService> service;
  std::shared_ptr<HostVirtualCameraSink> sink;
  std::vector<std::optional<HostClientID>> owners;
  std::vector<bool> allowedChanges;
  std::vector<std::pair<HostClientID, std::string>> failures;
  std::vector<bool> demands;
  std::vector<std::string> sinkFailures;
  int keyframeAsks = 0;
  int accessAsks = 0;
};

// What a camera task answered, and when on the virtual clock.
struct CameraTaskOutcome {
  std::optional<bool> answer;
  double at = 0;
};

TEST_F(HostVirtualCameraTest, RefusalsSayWhyInTheirOwnWords) {
  struct Case {
    const char* what;
    std::optional<bool> stored;
    bool authorized;
    bool seenThenGone;
    bool present;
    const char* logged;
    const char* sentence;
  };
  const Case cases[] = {
      {"switched off", false, true, false, true, "camera refused — not allowed on this Mac (asked by Phone)",
       "This computer is not sharing its camera. On the computer, open Tavrel’s Settings and turn on Camera, under "
       "Sound and Camera."},
      {"never chosen, no camera access", std::nullopt, false, false, true,
       "camera refused — not allowed on this Mac (asked by Phone)", "This computer is not sharing its camera."},
      {"never chosen, no device", std::nullopt, true, false, false, "not allowed on this Mac",
       "This computer is not sharing its camera."},
      {"allowed, never found", true, true, false, false,
       "camera refused — allowed, but no device in CoreMediaIO (never resolved this run)",
       "Tavrel Camera is set up on this computer but PipeWire has not published it. On the computer, start PipeWire "
       "(systemctl --user start pipewire wireplumber), then turn Camera on again."},
      {"allowed, gone since", true, true, true, false,
       "(it was here earlier this run — the extension went away)",
       "Tavrel Camera stopped responding on this computer — PipeWire was restarted while Tavrel was running. On the "
       "computer, quit Tavrel and open it again, then turn Camera on again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    failures.clear();
    owners.clear();
    if (c.stored) {
      (void)defaults.setBool(HostVirtualCameraService::allowedKey, *c.stored);
    } else {
      (void)defaults.remove(HostVirtualCameraService::allowedKey);
    }
    authorized = c.authorized;
    service = std::make_unique<HostVirtualCameraService>(HostVirtualCameraService::Environment{
        scheduler, defaults, [this] { return camera ? camera->deviceID() : std::nullopt; }, [this] { return authorized; }});
    service->onFailure = [this](HostClientID client, const std::string& text) { failures.push_back({client, text}); };
    auto published = graph->publishVirtualCamera(testCameraSpec());
    camera = std::move(*published);
    if (c.seenThenGone) {
      EXPECT_TRUE(service->virtualCameraDeviceID().has_value());
    }
    if (!c.present) graph->dropVirtualCamera();
    LogCapture log;
    onMain([&] { service->setActive(true, cameraClient(1), "Phone"); });
    EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, cameraClient(1));
    EXPECT_TRUE(failures[0].second.starts_with(c.sentence)) << failures[0].second;
    EXPECT_EQ(service->owner(), std::nullopt);
    EXPECT_TRUE(owners.empty());
  }
}

TEST_F(HostVirtualCameraTest, WaitingForTheCameraLooksEveryQuarterSecondUntilTheDeadline) {
  struct Case {
    const char* what;
    std::optional<double> appearsAfter;
    bool found;
    double answeredAfter;
  };
  const Case cases[] = {
      {"already in the graph", 0.0, true, 0.0},
      {"between two looks", 1.1, true, 1.25},
      {"just before the deadline", 4.9, true, 5.0},
      {"at the deadline: the last look sees it", 5.0, true, 5.0},
      {"after the deadline", 5.1, false, 5.0},
      {"never", std::nullopt, false, 5.0},
  };
  for (const auto& c : cases) {
    camera.reset();
    const double start = scheduler.now();
    if (c.appearsAfter == 0.0) camera = std::move(*graph->publishVirtualCamera(testCameraSpec()));
    if (c.appearsAfter > 0.0) {
      scheduler.postAfter(*c.appearsAfter, [this] { camera = std::move(*graph->publishVirtualCamera(testCameraSpec())); });
    }
    CameraTaskOutcome outcome;
    scheduler.post([&] {
      service->waitForDevice(5.0).start(scheduler, [&](bool found) { outcome = {found, scheduler.now() - start}; });
    });
    scheduler.advance(6.0);
    EXPECT_EQ(outcome.answer, c.found) << c.what;
    EXPECT_DOUBLE_EQ(outcome.at, c.answeredAfter) << c.what;
  }
}

TEST_F(HostVirtualCameraTest, CameraAccessIsAnsweredAtOnceWhenKnownAndByTheGraphOtherwise) {
  struct Case {
    const char* what;
    bool authorized;
    bool present;
    bool graphRefuses;
    bool granted;
    int asks;
    const char* logged;  // nullptr: nothing
  };
  const Case cases[] = {
      {"refused outright", false, true, false, false, 0, "TavrelMac:camera TCC denied"},
      {"our camera is in the graph", true, true, false, true, 0, nullptr},
      {"no camera yet, the graph answers", true, false, false, true, 1, "TavrelMac:camera TCC granted=1"},
      {"no camera yet, the graph refuses", true, false, true, false, 1, "TavrelMac:camera TCC granted=0"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    authorized = c.authorized;
    accessAsks = 0;
    if (!c.present) graph->dropVirtualCamera();
    graph->failPublishing(c.graphRefuses ? std::optional(CameraGraphError{CameraGraphError::Kind::unreachable, "gone"})
                                         : std::nullopt);
    CameraTaskOutcome outcome;
    scheduler.post([&] { service->ensureCameraAccess().start(scheduler, [&](bool ok) { outcome.answer = ok; }); });
    scheduler.runUntilIdle();
    EXPECT_EQ(outcome.answer, c.granted) << c.what;
    EXPECT_EQ(accessAsks, c.asks) << c.what;
    EXPECT_EQ(log.count("TavrelMac:camera TCC"), c.logged ? 1u : 0u) << c.what;
    if (c.logged) {
      EXPECT_EQ(log.count(c.logged), 1u) << c.what;
    }
    graph->failPublishing(std::nullopt);
    camera = std::move(*graph->publishVirtualCamera(testCameraSpec()));
  }
}

TEST_F(HostVirtualCameraTest, ASecondClientTakesTheCameraOverAndOnlyTheOwnerGivesItUp) {
  (void)defaults.setBool(HostVirtualCameraService::allowedKey, true);
  const auto a = cameraClient(1), b = cameraClient(2);
  LogCapture log;
  onMain([&] { service->setActive(true, a, "Anna's phone"); });
  EXPECT_EQ(service->owner(), a);
  EXPECT_EQ(service->currentOwnerName(), "Anna's phone");
  onMain([&] { service->setActive(true, b, "Ben\nforged line"); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], std::pair(a, std::string("Ben\nforged line is using this computer’s camera now.")));
  EXPECT_EQ(service->owner(), b);
  onMain([&] { service->setActive(false, a, "Anna's phone"); });
  EXPECT_EQ(service->owner(), b);
  onMain([&] { service->setActive(false, b, "Ben"); });
  EXPECT_EQ(service->owner(), std::nullopt);
  EXPECT_EQ(owners, (std::vector<std::optional<HostClientID>>{a, b, std::nullopt}));
  // A name never breaks a log line.
  EXPECT_TRUE(log.contains("TavrelMac:camera taken from an incumbent by Ben\\x0aforged line"));
  EXPECT_EQ(log.count("TavrelMac:camera enabled for"), 2u);
  EXPECT_EQ(log.count("TavrelMac:camera released"), 1u);
  onMain([&] { service->release(); });
  EXPECT_EQ(log.count("TavrelMac:camera released"), 1u);

  // The owner leaving releases it too, and forgets its name.
  onMain([&] { service->setActive(true, a, "Anna's phone"); });
  onMain([&] { service->clientLeft(a); });
  EXPECT_EQ(service->owner(), std::nullopt);
  EXPECT_TRUE(service->ownerName().empty() || !service->ownerName().contains(a));
}

TEST_F(HostVirtualCameraTest, TheAllowedSwitchIsStoredAndTurningItOffGivesTheCameraUp) {
  authorized = false;
  onMain([&] { service->setAllowed(false); });  // never chosen and not authorised: already off
  EXPECT_TRUE(allowedChanges.empty());
  EXPECT_EQ(service->isAllowed(), std::nullopt);
  onMain([&] { service->setAllowed(true); });
  EXPECT_EQ(service->isAllowed(), true);
  onMain([&] { service->setActive(true, cameraClient(1), "Phone"); });
  LogCapture log;
  onMain([&] { service->setAllowed(false); });
  EXPECT_EQ(defaults.boolValue(HostVirtualCameraService::allowedKey), false);
  EXPECT_EQ(service->owner(), std::nullopt);
  EXPECT_EQ(allowedChanges, (std::vector<bool>{true, false}));
  EXPECT_TRUE(log.contains("TavrelMac:camera allowed=0"));

  (void)defaults.setBool(HostVirtualCameraService::resumeKey, true);
  EXPECT_TRUE(service->resumeAfterRelaunch());
  EXPECT_FALSE(service->resumeAfterRelaunch());
  EXPECT_EQ(defaults.boolValue(HostVirtualCameraService::resumeKey), false);
}

TEST_F(HostVirtualCameraTest, DemandFollowsTheReadersAndArmedFramesReachThem) {
  makeSink(camera);
  graph->startReader();
  pump();
  EXPECT_EQ(demands, std::vector<bool>{true});
  // Nothing fed yet: the placeholder with the status message the session wrote.
  sink->setStatusMessage("Waiting for Test Phone");
  pump();
  EXPECT_EQ(graph->publishedStatusMessage(), "Waiting for Test Phone");
  EXPECT_EQ(graph->readerPicture()->kind, VirtualCameraPictures::Kind::statusPlaceholder);

  // Not armed: frames are dropped.
  sink->feed(sinkTestFrame(0, true));
  pump();
  EXPECT_EQ(graph->readerPicture()->kind, VirtualCameraPictures::Kind::statusPlaceholder);

  LogCapture log;
  sink->arm();
  pump();
  EXPECT_TRUE(log.contains("TavrelMac:camerasink armed — waiting for the first frame"));
  sink->feed(sinkTestFrame(7, true));
  sink->feed(sinkTestFrame(9, false));
  pump();
  auto seen = graph->readerPicture();
  ASSERT_EQ(seen->kind, VirtualCameraPictures::Kind::real);
  EXPECT_EQ(seen->image->width(), 1280);
  EXPECT_EQ(seen->image->height(), 720);
  EXPECT_EQ(cameraCentreLuma(*seen->image), 9);

  // Stopped: the picture is held, then crossed out; demand ends with the last reader.
  sink->stop();
  pump();
  EXPECT_TRUE(log.contains("TavrelMac:camerasink stopped"));
  sink->feed(sinkTestFrame(11, true));
  pump();
  scheduler.advance(3.0);
  EXPECT_EQ(graph->readerPicture()->kind, VirtualCameraPictures::Kind::held);
  EXPECT_EQ(cameraCentreLuma(*graph->readerPicture()->image), 9);
  scheduler.advance(60.0);
  EXPECT_EQ(graph->readerPicture()->kind, VirtualCameraPictures::Kind::crossedOut);
  graph->stopReader();
  pump();
  EXPECT_EQ(demands, (std::vector<bool>{true, false}));
}

TEST_F(HostVirtualCameraTest, ArmingWithoutTheCameraFailsInTheSentenceForWhatHappened) {
  makeSink(nullptr);
  sink->arm();
  pump();
  ASSERT_EQ(sinkFailures.size(), 1u);
  EXPECT_EQ(sinkFailures[0],
            "Tavrel Camera is not loaded on this computer. On the computer, start PipeWire (systemctl --user start "
            "pipewire wireplumber), then turn Camera on again.");
  EXPECT_FALSE(sink->isArmed());

  sinkFailures.clear();
  makeSink(camera);
  sink->arm();
  pump();
  EXPECT_TRUE(sink->isArmed());
  graph->dropVirtualCamera();
  sink->arm();
  pump();
  ASSERT_EQ(sinkFailures.size(), 1u);
  EXPECT_EQ(sinkFailures[0],
            "Tavrel Camera is not loaded on this computer. PipeWire was restarted while Tavrel was running — on the "
            "computer, quit Tavrel and open it again.");
}

TEST_F(HostVirtualCameraTest, GapsAndUndecodableFramesAskForKeyFramesAtABoundedRate) {
  makeSink(camera);
  sink->noteReorderGap();  // not armed: nothing
  pump();
  EXPECT_EQ(keyframeAsks, 0);
  sink->arm();
  pump();
  for (const double at : {0.0, 0.1, 0.2, 0.3}) {
    scheduler.advance(at == 0.0 ? 0.0 : 0.1);
    sink->noteReorderGap();
    pump();
  }
  EXPECT_EQ(keyframeAsks, 2);  // at 0 and at 0.3 s

  // A delta frame with nothing to decode from: the sink waits for a key frame and asks for one,
  // and readers keep getting pictures.
  keyframeAsks = 0;
  sink->feed(sinkTestFrame(3, false));
  pump();
  EXPECT_TRUE(sink->isAwaitingKeyframe());
  EXPECT_GE(keyframeAsks, 1);
  graph->startReader();
  pump();
  EXPECT_TRUE(graph->readerPicture().has_value());
}

TEST_F(HostVirtualCameraTest, FramesOfImpossibleSizesAreRefusedWithOneLine) {
  makeSink(camera);
  sink->arm();
  pump();
  LogCapture log;
  for (int i = 0; i < 5; ++i) {
    auto frame = sinkTestFrame(i, true);
    frame.width = 100'000;
    sink->feed(frame);
  }
  auto tiny = sinkTestFrame(1, true);
  tiny.height = 0;
  sink->feed(tiny);
  pump();
  EXPECT_EQ(log.count("TavrelMac:camerasink frame 100000x36 refused"), 1u);
  EXPECT_EQ(log.count("TavrelMac:camerasink frame 64x0 refused"), 1u);
  EXPECT_TRUE(decoder->frames().empty());
}

TEST_F(HostVirtualCameraTest, TheComputersOwnCameraFeedsTheSinkLetterboxed) {
  makeSink(camera);
  std::vector<std::string> unavailable;
  auto local = HostGraphLocalCamera::make({scheduler.makeQueue("quolm.tavrel.camera.local"), graph,
                                           "quolm.tavrel.camera.device", [] { return true; }});
  local->onFrame = [this](const std::shared_ptr<const PixelBuffer>& frame) { sink->feedLocal(frame); };
  local->onUnavailable = [&](const std::string& reason) { unavailable.push_back(reason); };

  LogCapture log;
  local->start();
  pump();
  EXPECT_EQ(unavailable, std::vector<std::string>{"This computer has no camera."});
  EXPECT_FALSE(local->isRunning());
  EXPECT_TRUE(log.contains("TavrelMac:localcamera unavailable — This computer has no camera."));

  graph->setLocalCamera("Integrated Webcam");
  local->start();
  local->start();
  pump();
  EXPECT_EQ(log.count("TavrelMac:localcamera started — Integrated Webcam"), 1u);
  graph->startReader();
  // A square picture of the camera's: a pillarboxed square in the 16:9 picture.
  auto square = PixelBuffer::make(PixelFormat::i420, 480, 480);
  square->fill(200, 100, 150);
  graph->feedLocalCamera(square);
  pump();
  const auto seen = graph->readerPicture();
  ASSERT_EQ(seen->kind, VirtualCameraPictures::Kind::real);
  EXPECT_EQ(cameraCentreLuma(*seen->image), 200);
  EXPECT_EQ(seen->image->plane(0)[360 * seen->image->stride(0) + 100], 16);  // the black bar

  local->stop();
  pump();
  EXPECT_FALSE(graph->isLocalCameraRead());
  EXPECT_TRUE(log.contains("TavrelMac:localcamera stopped"));
}

}  // namespace
}  // namespace tavrel
