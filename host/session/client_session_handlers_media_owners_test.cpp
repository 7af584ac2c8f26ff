#include <gtest/gtest.h>

#include "host/session/client_requests_fixture.h"

namespace tavrel::testing {
namespace {

class MediaOwnersTest : public ClientRequestsTest {
 protected:
  void setMic(HostClientID id, bool on) { lanMessage(id, msg::SetMic{on}, true); }
  void setCamera(HostClientID id, bool on) { lanMessage(id, msg::SetCamera{on, true}, true); }
  FakeHostMicDefaultInput& defaultInput() { return *bench.neighbours.micDefault; }
  FakeHostMicService& mic() { return *bench.neighbours.micService; }
  FakeHostCameraService& camera() { return *bench.neighbours.cameraService; }
  FakeHostLocalCameraSource& localCamera() { return *bench.neighbours.localCamera; }
  HostSessionService& service() { return *bench.service; }
  // The camera allowed and wanted, and the Mac's own camera armed in the settings.
  void armLocalCamera() {
    camera().allowed = true;
    bench.neighbours.cameraSink->onDemandChanged(true);
    run();
    onMain([&] {
      service().isLocalCameraArmed.set(true);
      sessions->updateLocalCameraSource();
    });
  }
};

TEST_F(MediaOwnersTest, ASecondClientTakesTheMicrophoneOverAndTheFirstIsTold) {
  const HostClientID first = clearedClient({.name = "Pocket"});
  const HostClientID second = clearedClient({.name = "Tablet"});
  setMic(first, true);
  LogCapture log;
  setMic(second, true);

  EXPECT_EQ(mic().owner(), second);
  EXPECT_EQ(sentOnLAN<msg::MicState>(first),
            (std::vector<msg::MicState>{{false, "Tablet is using this computer’s microphone now."}}));
  EXPECT_EQ(log.count("client=" + first.shortID() + " mic refused — Tablet is using this computer’s microphone now."), 1u);
  EXPECT_TRUE(sentOnLAN<msg::MicState>(second).empty()) << "a granted request gets no state answer";
  EXPECT_EQ(journal().count("micSink.arm"), 2u);
  EXPECT_EQ(journal().count("micSink.resetStream"), 2u);
  EXPECT_EQ(defaultInput().defaultInput, "tavrel-mic");
}

TEST_F(MediaOwnersTest, ASecondClaimKeepsTheUsersOwnMicrophoneToGiveBack) {
  const HostClientID id = clearedClient();
  setMic(id, true);
  setMic(id, true);  // the owner again: armed and claimed again, nothing sent
  EXPECT_EQ(journal().count("micSink.arm"), 2u);
  EXPECT_TRUE(sentOnLAN<msg::MicState>(id).empty());
  EXPECT_EQ(defaultInput().savedDefault(), "built-in");

  setMic(id, false);
  EXPECT_EQ(mic().owner(), std::nullopt);
  EXPECT_EQ(journal().count("micSink.stop"), 1u);
  EXPECT_EQ(defaultInput().defaultInput, "built-in") << "the user's microphone is the default input again";
  EXPECT_FALSE(defaultInput().active);
}

TEST_F(MediaOwnersTest, OnlyTheOwnerTurnsTheMicrophoneOff) {
  const HostClientID owner = clearedClient();
  const HostClientID other = clearedClient();
  setMic(owner, true);
  setMic(other, false);
  EXPECT_EQ(mic().owner(), owner);
  EXPECT_EQ(journal().count("micSink.stop"), 0u);
  EXPECT_EQ(defaultInput().defaultInput, "tavrel-mic");
}

TEST_F(MediaOwnersTest, ASinkFailureEndsOwnershipAndRestoresTheInput) {
  const HostClientID id = clearedClient();
  setMic(id, true);
  bench.neighbours.micSink->onFailure("Tavrel Microphone is not available on this computer.");
  run();
  EXPECT_EQ(sentOnLAN<msg::MicState>(id),
            (std::vector<msg::MicState>{{false, "Tavrel Microphone is not available on this computer."}}));
  EXPECT_EQ(mic().owner(), std::nullopt);
  EXPECT_EQ(journal().count("micSink.stop"), 1u);
  EXPECT_EQ(defaultInput().defaultInput, "built-in");

  // Without an owner a sink failure tells nobody.
  bench.neighbours.micSink->onFailure("again");
  run();
  EXPECT_EQ(sentOnLAN<msg::MicState>(id).size(), 1u);
}

TEST_F(MediaOwnersTest, AnAudioFailureEndsListeningForEveryListener) {
  std::vector<HostClientID> listeners;
  for (int i = 0; i < 3; ++i) {
    listeners.push_back(clearedClient());
    lanMessage(listeners.back(), msg::SetAudio{true}, true);
  }
  ASSERT_EQ(service().clientIDsWhere([](const ClientSession& session) { return session.audioOn(); }).size(), 3u);
  LogCapture log;
  const std::string reason = "Computer Sound stopped when this computer changed its sound output. device gone";
  for (HostClientID id : listeners) bench.neighbours.audio->onFailure(id, reason);
  run();
  for (HostClientID id : listeners) {
    EXPECT_EQ(sentOnLAN<msg::AudioState>(id), (std::vector<msg::AudioState>{{false, reason}}));
    EXPECT_EQ(log.count("client=" + id.shortID() + " audio failed — " + reason), 1u);
  }
  EXPECT_TRUE(service().clientIDsWhere([](const ClientSession& session) { return session.audioOn(); }).empty());
}

TEST_F(MediaOwnersTest, SoundIsAskedWithTheClientsProfileAndOffOnlyFromAListener) {
  const HostClientID saver = clearedClient({.mode = DataSaverMode::reduced});
  const HostClientID other = clearedClient();
  lanMessage(saver, msg::SetAudio{true}, true);
  lanMessage(other, msg::SetAudio{false}, true);  // was not listening
  EXPECT_EQ(journal().matching("audio.setListening"),
            (std::vector<std::string>{"audio.setListening 1 " + saver.shortID() + " reduced"}));
}

TEST_F(MediaOwnersTest, ANewCameraOwnerLearnsTheDemandAtOnce) {
  const HostClientID id = clearedClient({.name = "Pocket"});
  bench.neighbours.cameraSink->onDemandChanged(true);
  run();
  setCamera(id, true);
  EXPECT_EQ(sentOnLAN<msg::CameraDemand>(id), (std::vector<msg::CameraDemand>{{true}}));
  EXPECT_EQ(bench.neighbours.cameraSink->statusMessage, "Waiting for Pocket");

  bench.neighbours.cameraSink->onDemandChanged(false);
  run();
  EXPECT_EQ(sentOnLAN<msg::CameraDemand>(id), (std::vector<msg::CameraDemand>{{true}, {false}}));

  setCamera(id, false);
  EXPECT_EQ(bench.neighbours.cameraSink->statusMessage, "Open Tavrel on your computer");
}

TEST_F(MediaOwnersTest, TheMacsOwnCameraRunsOnlyWhileArmedWantedAllowedAndUnowned) {
  armLocalCamera();
  EXPECT_TRUE(localCamera().isRunning());

  // Switched off in the settings: every camera flag drops and the Mac's camera stops.
  camera().allowed = false;
  camera().onAllowedChanged(false);
  run();
  EXPECT_FALSE(localCamera().isRunning());
  EXPECT_FALSE(service().isLocalCameraArmed.get());
  EXPECT_FALSE(service().isCameraDemandActive.get());
  EXPECT_FALSE(service().isLocalCameraUnavailable.get());
}

TEST_F(MediaOwnersTest, AClientsCameraWinsOverTheMacsOwn) {
  const HostClientID id = clearedClient();
  armLocalCamera();
  ASSERT_TRUE(localCamera().isRunning());
  setCamera(id, true);
  EXPECT_FALSE(localCamera().isRunning());
  EXPECT_FALSE(service().isLocalCameraArmed.get());
}

TEST_F(MediaOwnersTest, TheMacsOwnCameraUnavailableShowsWhy) {
  onMain([&] { service().isLocalCameraArmed.set(true); });
  bench.neighbours.localCamera->onUnavailable("Camera in use by another app");
  run();
  EXPECT_FALSE(service().isLocalCameraArmed.get());
  EXPECT_TRUE(service().isLocalCameraUnavailable.get());
  EXPECT_EQ(bench.neighbours.cameraSink->statusMessage, "Camera in use by another app");
}

}  // namespace
}  // namespace tavrel::testing
