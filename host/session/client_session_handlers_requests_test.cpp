#include <gtest/gtest.h>

#include "host/session/client_requests_fixture.h"

namespace tavrel::testing {
namespace {

using RequestsTest = ClientRequestsTest;

TEST_F(RequestsTest, AFileLaneGrantIsAnsweredWithThePortAndToken) {
  const HostClientID id = clearedClient();
  lanMessage(id, msg::FileLaneRequest{}, true);
  ASSERT_EQ(lan().grants.size(), 1u);
  EXPECT_TRUE(sentOnLAN<msg::FileLaneGrant>(id).empty()) << "answered once the transport grants it";
  lan().grants[0].settle(SessionLANTransport::FileLaneTicket{50123, Bytes(32, 0xAB)});
  run();
  EXPECT_EQ(sentOnLAN<msg::FileLaneGrant>(id), (std::vector<msg::FileLaneGrant>{{50123, Bytes(32, 0xAB)}}));
}

TEST_F(RequestsTest, AnEmptyGrantAnswersPortZeroAndNoToken) {
  const HostClientID id = clearedClient();
  lanMessage(id, msg::FileLaneRequest{}, true);
  ASSERT_EQ(lan().grants.size(), 1u);
  lan().grants[0].settle(std::nullopt);
  run();
  EXPECT_EQ(sentOnLAN<msg::FileLaneGrant>(id), (std::vector<msg::FileLaneGrant>{{0, {}}}));
}

TEST_F(RequestsTest, AGrantForAClientNoLongerAuthorisedIsNotSent) {
  const HostClientID id = clearedClient();
  lanMessage(id, msg::FileLaneRequest{}, true);
  ASSERT_EQ(lan().grants.size(), 1u);
  onMain([&] { service().setPeerAuthorized(id, false); });
  lan().grants[0].settle(SessionLANTransport::FileLaneTicket{50123, Bytes(32, 1)});
  run();
  EXPECT_TRUE(sentOnLAN<msg::FileLaneGrant>(id).empty());
}

TEST_F(RequestsTest, MicrophoneAndCameraAreAskedInTheDevicesName) {
  const HostClientID named = clearedClient({.name = "Tablet"});
  const HostClientID unnamed = clearedClient();
  onMain([&] { service().clientSession(unnamed).setDisplayName(std::nullopt); });
  lanMessage(named, msg::SetMic{true}, true);
  lanMessage(unnamed, msg::SetCamera{true, true}, true);
  EXPECT_EQ(journal().count("mic.setActive 1 " + named.shortID() + " Tablet"), 1u);
  EXPECT_EQ(journal().count("camera.setActive 1 " + unnamed.shortID() + " A device"), 1u);
}

TEST_F(RequestsTest, AnActivatedAppIsFollowedToItsFrontWindow) {
  const HostClientID id = clearedClient();
  bench.neighbours.frontmostApps->runningIDs.insert("com.example.Notes");
  lanMessage(id, msg::ActivateApp{"com.example.Notes", true}, true);
  lanMessage(id, msg::ActivateApp{"com.example.Maps", true}, true);
  EXPECT_EQ(journal().matching("capture.frontWindowDisplay"),
            (std::vector<std::string>{"capture.frontWindowDisplay com.example.Notes " + id.shortID() + " 3",
                                      "capture.frontWindowDisplay com.example.Maps " + id.shortID() + " 15"}));
}

}  // namespace
}  // namespace tavrel::testing
