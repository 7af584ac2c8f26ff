#include <gtest/gtest.h>

#include "host/session/client_requests_fixture.h"

namespace tavrel::testing {
namespace {

using DisplayRequestTest = ClientRequestsTest;

struct ShapeCase {
  const char* name;
  double width;
  double height;
  int scale;
  std::optional<VirtualDisplayShape> shape;
};

// The system's notice of a display change must reach the capture, not only the list: a client
// watching an added display that is removed would otherwise keep a stream of a display that is
// gone, and the next display it chooses would never be captured.
TEST_F(DisplayRequestTest, ADisplayChangeNoticeRefreshesTheListAndLetsTheCaptureFollow) {
  onMain([&] { sessions->displayParametersChanged(); });
  EXPECT_EQ(journal().matching("capture.handleDisplayParametersChanged").size(), 1u);
}

TEST(AddedDisplayShape, RoundsPointsAndMakesEvenPixelsWithinTheLimits) {
  using Shape = VirtualDisplayShape;
  const ShapeCase cases[] = {
      {"worked example", 390.4, 844.6, 2, Shape{{390, 845}, 780, 1690}},
      {"a side below 1 pt", 0.6, 0.6, 3, std::nullopt},
      {"1 pt at scale 1 is 2 px", 1, 1, 1, Shape{{1, 1}, 2, 2}},
      {"half a point rounds away from zero", 100.5, 1, 1, Shape{{101, 1}, 102, 2}},
      {"scale 0", 100, 100, 0, std::nullopt},
      {"scale 4", 100, 100, 4, std::nullopt},
      {"the largest display", 4096, 2176, 2, Shape{{4096, 2176}, 8192, 4352}},
      {"one side past 8192 px", 2731, 100, 3, std::nullopt},
      {"past 35,651,584 px in all", 4096, 2177, 2, std::nullopt},
      {"1,000,000 pt at scale 3", 1'000'000, 1'000'000, 3, std::nullopt},
      {"not a number", std::nan(""), 100, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientSessionHandlers::addedDisplayShape(c.width, c.height, c.scale), c.shape);
  }
}

TEST(AddedDisplayShape, ReshapesAtScaleTwoAndIgnoresWhatItCannotBuild) {
  using Shape = VirtualDisplayShape;
  EXPECT_EQ(ClientSessionHandlers::reshapedDisplayShape(390.4, 844.6), (Shape{{390, 845}, 780, 1690}));
  EXPECT_EQ(ClientSessionHandlers::reshapedDisplayShape(0.9, 500), std::nullopt);
  EXPECT_EQ(ClientSessionHandlers::reshapedDisplayShape(4096, 2176), (Shape{{4096, 2176}, 8192, 4352}));
  EXPECT_EQ(ClientSessionHandlers::reshapedDisplayShape(4097, 100), std::nullopt);
  EXPECT_EQ(ClientSessionHandlers::reshapedDisplayShape(1'000'000, 1'000'000), std::nullopt);
}

TEST_F(DisplayRequestTest, AnAddIsLoggedAndQueuedWithItsShape) {
  const HostClientID id = clearedClient({.name = "Pocket", .device = "phone-1"});
  LogCapture log;
  AddDisplayRequest request{.requestID = 7, .number = 2, .pointsWidth = 390.4, .pointsHeight = 844.6, .scale = 2,
                            .useAsDisplay = true, .place = AddDisplayRequest::Place{-390, 12.4}};
  onMain([&] { sessions->handleDisplayRequest(msg::AddDisplay{request}, id); });

  EXPECT_EQ(log.count("client=" + id.shortID() +
                      " addDisplay request=7 number=2 390×845 pt / 780×1690 px useAsDisplay=1 place=(-390,12)"),
            1u);
  ASSERT_EQ(captureSide().adds.size(), 1u);
  const auto& add = captureSide().adds[0];
  AddDisplayRequest rounded = request;
  rounded.pointsWidth = 390;
  rounded.pointsHeight = 845;
  EXPECT_EQ(add.request, rounded);
  EXPECT_EQ(add.pixelWidth, 780u);
  EXPECT_EQ(add.pixelHeight, 1690u);
  EXPECT_EQ(log.count("added displays — add for " + id.shortID() + " settled"), 1u);
  EXPECT_EQ(journal().count("capture.refuseAddDisplay"), 0u);
}

TEST_F(DisplayRequestTest, AnAddTheMacCannotBuildIsRefusedBeforeAnyQueueing) {
  const HostClientID id = clearedClient({.device = "phone-1"});
  const AddDisplayRequest tooBig{.requestID = 3, .number = 1, .pointsWidth = 1'000'000, .pointsHeight = 1'000'000,
                                 .scale = 3};
  const AddDisplayRequest tooSmall{.requestID = 4, .number = 1, .pointsWidth = 0.6, .pointsHeight = 0.6, .scale = 3};
  LogCapture log;
  onMain([&] {
    sessions->handleDisplayRequest(msg::AddDisplay{tooBig}, id);
    sessions->handleDisplayRequest(msg::AddDisplay{tooSmall}, id);
  });

  EXPECT_EQ(journal().matching("capture.refuseAddDisplay"),
            (std::vector<std::string>{
                "capture.refuseAddDisplay " + id.shortID() + " 3 This computer can’t make a display that size.",
                "capture.refuseAddDisplay " + id.shortID() + " 4 This computer can’t make a display that size."}));
  EXPECT_TRUE(captureSide().adds.empty());
  EXPECT_EQ(service().changingAddedDisplays, 0);
}

TEST_F(DisplayRequestTest, WithoutADeviceIdentityNothingIsQueuedAndAnAddIsRefused) {
  const HostClientID id = clearedClient({.device = ""});
  LogCapture log;
  onMain([&] {
    sessions->handleDisplayRequest(msg::AddDisplay{{.requestID = 9, .pointsWidth = 100, .pointsHeight = 100,
                                                    .scale = 2}},
                                   id);
    sessions->handleDisplayRequest(msg::RemoveDisplay{1}, id);
  });

  EXPECT_EQ(journal().matching("capture.refuseAddDisplay"),
            (std::vector<std::string>{"capture.refuseAddDisplay " + id.shortID() +
                                      " 9 This device isn’t known to this computer yet."}));
  EXPECT_EQ(log.count("client=" + id.shortID() + " addDisplay ignored — no device identity"), 1u);
  EXPECT_EQ(log.count("client=" + id.shortID() + " removeDisplay ignored — no device identity"), 1u);
  EXPECT_EQ(journal().count("capture.handle"), 0u);
}

TEST_F(DisplayRequestTest, RemoveReshapeAndArrangeAreQueuedInOrder) {
  const HostClientID id = clearedClient({.device = "pad-1"});
  onMain([&] {
    sessions->handleDisplayRequest(msg::RemoveDisplay{3}, id);
    sessions->handleDisplayRequest(msg::ReshapeDisplay{2, 0.5, 700}, id);        // below 1 pt: ignored
    sessions->handleDisplayRequest(msg::ReshapeDisplay{2, 1'000'000, 700}, id);  // past the limits: ignored
    sessions->handleDisplayRequest(msg::ReshapeDisplay{2, 1024.4, 700}, id);
    sessions->handleDisplayRequest(msg::ArrangeDisplays{{{5, 0, 0}, {6, 1920, 0}}, 6}, id);
  });
  EXPECT_EQ(journal().matching("capture.handle"),
            (std::vector<std::string>{"capture.handleRemoveDisplay " + id.shortID() + " 3",
                                      "capture.handleReshapeDisplay " + id.shortID() + " 2 2048x1400",
                                      "capture.handleArrangeDisplays " + id.shortID() + " 2 main=6"}));
  EXPECT_EQ(service().changingAddedDisplays, 0);
}

TEST_F(DisplayRequestTest, ADeviceThatUsesAnAddedDisplayMayNotRaiseTheCurtain) {
  const HostClientID id = clearedClient({.device = "phone-1"});
  const HostClientID other = clearedClient({.device = "phone-2"});
  bench.onMain([&] {
    service().addedDisplays().displays[{"phone-1", 1}] =
        AddedDisplays::Display{.key = {"phone-1", 1}, .useAsDisplay = true};
    service().addedDisplays().displays[{"phone-2", 1}] =
        AddedDisplays::Display{.key = {"phone-2", 1}, .useAsDisplay = false};
  });
  LogCapture log;
  lanMessage(id, msg::SetCurtain{true}, true);
  lanMessage(other, msg::SetCurtain{true}, true);
  EXPECT_EQ(log.count("client=" + id.shortID() + " setCurtain(true) ignored — it is used as a display"), 1u);
  EXPECT_EQ(service().curtainRemoteHolders.get(), (std::set<std::string>{"phone-2"}));
}

// A host that cannot hide its screen tells the device that asked, and nothing is held, not even
// by this computer's own switch.
TEST_F(DisplayRequestTest, ACurtainThatCannotShowIsRefusedToTheDeviceThatAsked) {
  const HostClientID id = clearedClient({.device = "phone-1"});
  bench.neighbours.curtain->unavailable = "no screen to darken here";
  LogCapture log;
  lanMessage(id, msg::SetCurtain{true}, true);
  EXPECT_EQ(log.count("client=" + id.shortID() + " setCurtain(true) refused — no screen to darken here"), 1u);
  EXPECT_EQ(sentOnLAN<msg::CurtainState>(id).back(), (msg::CurtainState{false}));
  EXPECT_TRUE(service().curtainRemoteHolders->empty());
  bench.onMain([&] { service().setCurtain(true, std::nullopt); });
  EXPECT_FALSE(service().isCurtainEnabled.get());
}

}  // namespace
}  // namespace tavrel::testing
