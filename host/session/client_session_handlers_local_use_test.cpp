#include <gtest/gtest.h>

#include "host/session/client_requests_fixture.h"

namespace tavrel::testing {
namespace {

class LocalUseTest : public ClientRequestsTest {
 protected:
  // Somebody uses the Mac: the monitor's closure, on the main thread.
  void arrive() {
    onMain([&] {
      if (bench.neighbours.localActivity->onLocalActivity) bench.neighbours.localActivity->onLocalActivity();
    });
  }
  bool wantsArrival() {
    bool wants = false;
    bench.onMain([&] { wants = bench.neighbours.localActivity->wantsArrival(); });
    return wants;
  }
  void holdCurtain(const std::string& holder) {
    onMain([&] { service().setCurtain(true, holder); });
  }
  void holdMute(const std::string& holder) {
    onMain([&] {
      service().isAccessibilityTrusted = [] { return true; };
      service().setHostMute(true, holder, "Pocket");
    });
  }
  HostSessionService& service() { return *bench.service; }
};

TEST_F(LocalUseTest, TheCurtainStaysWhileADeviceIsConnectedButTheMuteIsSuspended) {
  const HostClientID id = clearedClient({.device = "phone-1"});
  holdCurtain("phone-1");
  holdMute("phone-1");
  ASSERT_TRUE(service().muteHolderName().has_value());
  EXPECT_TRUE(bench.neighbours.localActivity->hasTap()) << "a held mute waits for somebody at this computer";
  LogCapture log;
  arrive();
  EXPECT_FALSE(service().isCurtainAwaitingFirstPeer.get());
  EXPECT_EQ(log.count("curtain suspended"), 0u);
  EXPECT_TRUE(service().isMuteAwaitingFirstPeer.get());
  EXPECT_EQ(log.count("mute suspended — somebody is using this Mac"), 1u);
  EXPECT_EQ(journal().matching("audio.setMuteHeld").back(), "audio.setMuteHeld 0");
  EXPECT_EQ(sentOnLAN<msg::HostMuteState>(id).back(), (msg::HostMuteState{false, ""}));
  EXPECT_EQ(service().muteRemoteHolders->size(), 1u) << "the holders stay for the next device";
}

TEST_F(LocalUseTest, WithNoDeviceLeftTheFirstArrivalSuspendsTheCurtainAndASecondChangesNothing) {
  const HostClientID id = clearedClient({.device = "phone-1"});
  holdCurtain("phone-1");
  holdMute("phone-1");
  onMain([&] { service().setPeerAuthorized(id, false); });  // the last device has gone
  ASSERT_FALSE(service().isCurtainAwaitingFirstPeer.get());
  ASSERT_TRUE(wantsArrival());
  LogCapture log;
  arrive();
  EXPECT_TRUE(service().isCurtainAwaitingFirstPeer.get());
  EXPECT_EQ(log.count("curtain suspended — somebody is using this Mac"), 1u);
  EXPECT_EQ(service().curtainRemoteHolders->size(), 1u);
  EXPECT_FALSE(wantsArrival()) << "both are suspended now";

  arrive();
  EXPECT_EQ(log.count("curtain suspended"), 1u);
  EXPECT_EQ(log.count("mute suspended"), 1u);
}

// Hide Screen held by the device that then leaves: the curtain stays over this computer, and
// from then on using this computer lowers it, so the watch for that starts as the device goes.
TEST_F(LocalUseTest, AfterTheLastDeviceLeavesUsingThisComputerLowersTheCurtain) {
  const HostClientID id = clearedClient({.device = "phone-1"});
  holdCurtain("phone-1");
  ASSERT_FALSE(bench.neighbours.localActivity->hasTap()) << "not while a device is connected";
  lan().callbacks().onClientRemoved(id);
  run();
  EXPECT_TRUE(bench.neighbours.localActivity->hasTap());
  LogCapture log;
  arrive();
  EXPECT_TRUE(service().isCurtainAwaitingFirstPeer.get());
  EXPECT_EQ(log.count("curtain suspended — somebody is using this Mac"), 1u);
  EXPECT_FALSE(bench.neighbours.localActivity->hasTap()) << "nothing is left to give back";
}

TEST_F(LocalUseTest, AFittedDisplayStaysWhileTheCurtainShows) {
  const HostClientID id = clearedClient();
  fit().owner = id;
  bench.neighbours.curtain->showing = true;
  EXPECT_FALSE(wantsArrival());
  arrive();
  EXPECT_EQ(journal().count("fitScreen.end"), 0u);
  EXPECT_FALSE(service().fitSuspendedByLocalUse.get());
}

TEST_F(LocalUseTest, FillTheScreenIsGivenBackWithItsStateWord) {
  struct Case {
    const char* word;
    bool notice;
    std::function<void(FakeFitScreenSession&, HostClientID)> set;
  };
  const Case cases[] = {
      {"fitted", true, [](FakeFitScreenSession& f, HostClientID id) { f.owner = id; }},
      {"parked", false, [](FakeFitScreenSession& f, HostClientID id) { f.parked = id; }},
      {"kept at this Mac's shape", true,
       [](FakeFitScreenSession& f, HostClientID) { f.lingeringState = FitScreenSession::Lingering{true}; }},
      {"lingering", true,
       [](FakeFitScreenSession& f, HostClientID) { f.lingeringState = FitScreenSession::Lingering{false}; }},
  };
  const HostClientID id = clearedClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    journal().clear();
    onMain([&] { service().fitSuspendedByLocalUse.set(false); });
    fit().owner.reset();
    fit().parked.reset();
    fit().lingeringState.reset();
    c.set(fit(), id);
    LogCapture log;
    arrive();
    EXPECT_EQ(log.count(std::string("fitscreen given back — somebody is using this Mac (") + c.word + ")"), 1u);
    const std::string notice =
        c.notice ? " — Someone is using this computer, so it has its own screen back. Tap Fill the Screen to ask "
                   "again." : "";
    EXPECT_EQ(journal().matching("fitScreen.end"),
              (std::vector<std::string>{"fitScreen.end somebody is using this Mac" + notice}));
    EXPECT_EQ(service().fitSuspendedByLocalUse.get(), c.notice);
  }
}

TEST_F(LocalUseTest, TheMacsOwnCameraIsArmedOnceForAnUnfedVirtualCamera) {
  bench.neighbours.cameraService->allowed = true;
  bench.neighbours.cameraSink->onDemandChanged(true);
  run();
  ASSERT_TRUE(wantsArrival());
  LogCapture log;
  arrive();
  EXPECT_TRUE(service().isLocalCameraArmed.get());
  EXPECT_TRUE(bench.neighbours.localCamera->isRunning());
  arrive();
  EXPECT_EQ(log.count("camera falling back to this Mac's own — somebody is using it"), 1u);
}

TEST_F(LocalUseTest, AddedDisplaysWantAnArrivalByWhetherADeviceIsAround) {
  FakeAddedDisplays* made = nullptr;
  bench.onMain([&] { made = &static_cast<FakeAddedDisplays&>(service().addedDisplays()); });
  auto& added = *made;
  bench.onMain([&] {
    added.displays[{"phone-1", 1}] = AddedDisplays::Display{.key = {"phone-1", 1}, .useAsDisplay = true};
  });
  EXPECT_FALSE(wantsArrival()) << "no device around and every display is used as a display";
  bench.onMain([&] {
    added.displays[{"phone-1", 2}] = AddedDisplays::Display{.key = {"phone-1", 2}, .useAsDisplay = false};
  });
  EXPECT_TRUE(wantsArrival());
  captureSide().recentAuthorisedDevice = true;
  EXPECT_FALSE(wantsArrival()) << "a device left moments ago and the main display is the Mac's own";
  added.mainAdded = true;
  EXPECT_TRUE(wantsArrival());
  arrive();
  EXPECT_EQ(journal().count("capture.giveDisplaysBackToLocalUser"), 1u);
}

TEST_F(LocalUseTest, TheAudioServiceLosingTheMuteEndsItForGood) {
  const HostClientID id = clearedClient({.device = "phone-1"});
  holdMute("phone-1");
  bench.neighbours.localActivity->tap = true;  // watching for the person at the Mac
  LogCapture log;
  bench.neighbours.audio->onMuteChanged(false, "Keep This Computer Silent couldn’t start on this computer. no device");
  run();
  EXPECT_FALSE(bench.neighbours.localActivity->tap) << "nothing is held for a device any more";
  EXPECT_EQ(log.count("mute released by the audio service — Keep This Computer Silent couldn’t start on this "
                      "computer. no device"), 1u);
  EXPECT_TRUE(service().muteRemoteHolders->empty());
  EXPECT_FALSE(service().muteHolderName().has_value());
  EXPECT_EQ(sentOnLAN<msg::HostMuteState>(id).back(),
            (msg::HostMuteState{false, "Keep This Computer Silent couldn’t start on this computer. no device"}));
}

TEST_F(LocalUseTest, AReshapedDisplayResizesTheStreamOnlyWhenTheStreamShowsIt) {
  auto& surface = *bench.neighbours.surface;
  {
    std::lock_guard lock(surface.startLock);
    surface.isStreaming = true;
  }
  surface.streamed = 5;
  bench.neighbours.fitScreen->onReshapeApplied(6, {{1000, 500}, 2000, 1000});
  EXPECT_EQ(journal().count("surface.setLiveSize"), 0u);
  bench.neighbours.fitScreen->onReshapeApplied(5, {{1000, 500}, 3000, 1500});
  EXPECT_EQ(journal().matching("surface.setLiveSize"), (std::vector<std::string>{"surface.setLiveSize 1000x500 @3.00"}));
}

}  // namespace
}  // namespace tavrel::testing
