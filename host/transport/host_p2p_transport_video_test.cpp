#include <gtest/gtest.h>

#include "host/transport/host_p2p_transport_tap_fixture.h"
#include "host/transport/p2p_transport_adapter.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::LogCapture;
using testing::TappedTransportTest;

VideoFrameData frameOf(std::size_t bytes, double time, bool key = false) {
  VideoFrameData frame;
  Bytes data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(time));
  frame.bufferData = ByteBuffer(std::move(data));
  frame.presentationTime = time;
  frame.isKeyFrame = key;
  frame.width = 1920;
  frame.height = 1080;
  if (key) frame.parameterSets = {Bytes{0x40, 0x01}, Bytes{0x42, 0x01}, Bytes{0x44, 0x01}};
  return frame;
}

std::size_t payloadSize(const VideoFrameData& frame) {
  return TavrelBinaryCodec::encodeVideoFrame(frame, std::uint8_t{0x01}, TavrelMessageType::videoFrame).size();
}

class HostP2PVideoTest : public TappedTransportTest {
 protected:
  std::shared_ptr<P2PMediaRoute> route() { return transport->mediaRoute(client); }

  std::int64_t inFlight() { return transport->videoUniDepth(client).value_or(-1); }

  std::uint64_t skippedTotal() {
    auto r = route();
    return r->queue->sync([&] { return r->skippedVideoFrames; });
  }
};

// The session's road for one client: frames reach that client's streams, the depth counts
// those waiting for a stream, and a client without a media route gets nothing and no depth.
TEST_F(HostP2PVideoTest, TheClientsMediaRouteCarriesItsFramesAndDepth) {
  admitPhone();
  P2PTransportAdapter adapter(transport);
  const auto road = adapter.clientMediaRoute(client);
  tap->closeGate();
  const VideoFrameData frame = frameOf(900, 1.0, true);
  road->sendVideo(frame);
  scheduler.runUntilIdle();
  EXPECT_EQ(road->wireVideoDepth(), 1);
  tap->openGate();
  auto body = readNextStream();
  ASSERT_TRUE(body);
  auto decoded = TavrelBinaryCodec::decode(body->slice(1));
  ASSERT_TRUE(decoded && decoded->is<msg::VideoFrame>());
  EXPECT_EQ(decoded->getIf<msg::VideoFrame>()->frame, frame);

  const auto stranger = adapter.clientMediaRoute(HostClientID{Uuid::random()});
  const int opensBefore = tap->openCalls;
  stranger->sendVideo(frameOf(100, 2.0));
  scheduler.advance(1.0);
  EXPECT_EQ(tap->openCalls, opensBefore);
  EXPECT_EQ(stranger->wireVideoDepth(), std::nullopt);
}

// The road is taken when the session learns of the client, often before its media is
// allowed: it carries frames from the moment the route is published, and nothing once the
// client has left or the transport is gone.
TEST_F(HostP2PVideoTest, TheClientsRoadFollowsItsRouteFromPublishingToLeaving) {
  admitPhone(7, false);
  const auto road = P2PTransportAdapter(transport).clientMediaRoute(client);
  road->sendVideo(frameOf(100, 1.0, true));
  scheduler.runUntilIdle();
  EXPECT_EQ(tap->openCalls, 0);
  EXPECT_EQ(road->wireVideoDepth(), std::nullopt);

  transport->publishMediaRoute(client);
  scheduler.runUntilIdle();
  const VideoFrameData frame = frameOf(900, 2.0, true);
  road->sendVideo(frame);
  auto body = readNextStream();
  ASSERT_TRUE(body);
  auto decoded = TavrelBinaryCodec::decode(body->slice(1));
  ASSERT_TRUE(decoded && decoded->is<msg::VideoFrame>());
  EXPECT_EQ(decoded->getIf<msg::VideoFrame>()->frame, frame);
  EXPECT_EQ(road->wireVideoDepth(), 0);

  LogCapture log;
  transport->drop(client, "gone");
  scheduler.runUntilIdle();
  EXPECT_EQ(log.count("client=" + client.shortID() + " p2p media route cleared"), 1u);
  const int opensBefore = tap->openCalls;
  road->sendVideo(frameOf(100, 3.0, true));
  scheduler.runUntilIdle();
  EXPECT_EQ(tap->openCalls, opensBefore);
  EXPECT_EQ(road->wireVideoDepth(), std::nullopt);
}

// A road the session still holds keeps neither the transport nor the client's route alive.
TEST_F(HostP2PVideoTest, ARoadOutlivingItsTransportHoldsNothing) {
  admitPhone();
  const auto road = P2PTransportAdapter(transport).clientMediaRoute(client);
  const std::weak_ptr<P2PMediaRoute> route = transport->mediaRoute(client);
  const std::weak_ptr<HostP2PTransport> gone = transport;
  transport->stop();
  scheduler.advance(1.0);
  transport.reset();
  scheduler.runUntilIdle();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(route.expired());
  road->sendVideo(frameOf(100, 1.0, true));
  EXPECT_EQ(road->wireVideoDepth(), std::nullopt);
}

// The stream gets the frame's head and then the picture as the encoder's own bytes, never a
// copy; joined they are the bytes of the whole message behind its kind byte.
TEST_F(HostP2PVideoTest, ThePictureGoesOutUncopiedBehindItsHead) {
  admitPhone();
  const HostClientID deskPipeline{Uuid::random()};
  struct Case {
    const char* name;
    VideoFrameData frame;
    std::optional<std::uint16_t> desk;
    Bytes whole;
  };
  std::vector<Case> cases;
  cases.push_back({"key frame", frameOf(3000, 1.0, true), std::nullopt, {}});
  cases.push_back({"desk frame", frameOf(700, 2.0), 5, {}});
  for (auto& c : cases) {
    c.whole = c.desk ? TavrelBinaryCodec::encodeDeskVideoFrame(c.frame, *c.desk, std::uint8_t{0x77})
                     : TavrelBinaryCodec::encodeVideoFrame(c.frame, std::uint8_t{0x01}, TavrelMessageType::videoFrame);
    if (c.desk) {
      transport->sendDeskVideo(c.frame, *c.desk, deskPipeline, client);
    } else {
      transport->sendVideo(c.frame, client);
    }
    auto body = readNextStream();
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(body->toBytes(), c.whole) << c.name;
  }
  ASSERT_EQ(tap->count(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& writes = tap->at(i)->writes;
    ASSERT_EQ(writes.size(), 2u) << cases[i].name;
    EXPECT_EQ(writes[1].data(), cases[i].frame.bufferData.data()) << cases[i].name;
    EXPECT_EQ(writes[0].size() + writes[1].size(), cases[i].whole.size()) << cases[i].name;
  }
}

// Each frame travels whole on a stream of its own, the main stream's as a videoFrame message
// behind kind 0x01 and a desk's inside deskScoped behind 0x77; priorities fall by one per
// frame and start again at 0 before they reach the floor.
TEST_F(HostP2PVideoTest, FramesGoOnTheirOwnStreamsWithFallingPrioritiesThatWrap) {
  admitPhone();
  const VideoFrameData first = frameOf(3000, 1.0, true);
  transport->sendVideo(first, client);
  auto body = readNextStream();
  ASSERT_TRUE(body);
  ASSERT_EQ((*body)[0], 0x01);
  auto decoded = TavrelBinaryCodec::decode(body->slice(1));
  ASSERT_TRUE(decoded && decoded->is<msg::VideoFrame>());
  EXPECT_EQ(decoded->getIf<msg::VideoFrame>()->frame, first);

  const HostClientID deskPipeline{Uuid::random()};
  const VideoFrameData deskFrame = frameOf(500, 2.0);
  transport->sendDeskVideo(deskFrame, 3, deskPipeline, client);
  body = readNextStream();
  ASSERT_TRUE(body);
  ASSERT_EQ((*body)[0], 0x77);
  decoded = TavrelBinaryCodec::decode(body->slice(1));
  ASSERT_TRUE(decoded && decoded->is<msg::DeskScoped>());
  EXPECT_EQ(decoded->getIf<msg::DeskScoped>()->desk, 3);
  EXPECT_EQ(decoded->getIf<msg::DeskScoped>()->inner(), TavrelMessage(msg::VideoFrame{deskFrame}));

  transport->sendVideo(frameOf(100, 3.0), client);
  ASSERT_TRUE(readNextStream());
  auto r = route();
  r->queue->sync([&] { r->nextVideoPriority = -2147483644; });
  transport->sendVideo(frameOf(100, 4.0), client);
  ASSERT_TRUE(readNextStream());
  transport->sendVideo(frameOf(100, 5.0), client);
  ASSERT_TRUE(readNextStream());

  ASSERT_EQ(tap->count(), 5u);
  const std::vector<std::int32_t> expected = {0, -1, -2, -2147483644, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tap->at(i)->priorities, std::vector<std::int32_t>{expected[i]}) << "frame " << i;
    EXPECT_TRUE(tap->at(i)->finished);
  }
  scheduler.advance(1.0);
  EXPECT_EQ(resolutions(), (std::vector<Resolution>{{client, 1.0, true}}));
  EXPECT_EQ(inFlight(), 0);

  // The statistics tick drains the send meters each second and logs a window with frames.
  scheduler.advance(1.0);
  transport->sendVideo(frameOf(100, 6.0), client);
  ASSERT_TRUE(readNextStream());
  scheduler.advance(1.0);
  const auto windows = logs.matching("TavrelMac:client=" + client.shortID() + " p2pSend 1s ");
  ASSERT_FALSE(windows.empty());
  EXPECT_NE(windows.back().find(" n=1 sched="), std::string::npos) << windows.back();
  EXPECT_NE(windows.back().find(" depth=1/6"), std::string::npos) << windows.back();
}

// Frames waiting for their streams stay in flight: the seventh ordinary frame is refused, key
// frames may use three more places, and a key frame at nine is refused, logged and resolved as
// not delivered at once. Refused frames take no priority.
TEST_F(HostP2PVideoTest, RefusesOrdinaryFramesAtSixAndKeyFramesAtNine) {
  admitPhone();
  tap->closeGate();
  for (int i = 0; i < 6; ++i) transport->sendVideo(frameOf(200, i), client);
  scheduler.runUntilIdle();
  EXPECT_EQ(inFlight(), 6);
  EXPECT_TRUE(skipped.empty());

  transport->sendVideo(frameOf(200, 6), client);
  scheduler.runUntilIdle();
  EXPECT_EQ(skipped, (std::vector<std::pair<HostClientID, int>>{{client, 6}}));
  EXPECT_EQ(skippedTotal(), 1u);

  for (int i = 0; i < 3; ++i) transport->sendVideo(frameOf(200, 10 + i, true), client);
  scheduler.runUntilIdle();
  EXPECT_EQ(inFlight(), 9);
  EXPECT_EQ(skipped.size(), 1u);

  transport->sendVideo(frameOf(200, 20, true), client);
  scheduler.runUntilIdle();
  EXPECT_EQ(skipped.back(), std::make_pair(client, 9));
  EXPECT_EQ(skippedTotal(), 2u);
  EXPECT_TRUE(logs.contains("TavrelMac:client=" + client.shortID() + " p2p KEYFRAME dropped (uni cap+reserve) total=2"));
  EXPECT_EQ(resolutions(), (std::vector<Resolution>{{client, 20, false}}));

  // Each key frame cancelled the frames before it; the last one goes out once the opens do.
  tap->openGate();
  auto body = readNextStream();
  ASSERT_TRUE(body);
  auto decoded = TavrelBinaryCodec::decode(body->slice(1));
  ASSERT_TRUE(decoded && decoded->is<msg::VideoFrame>());
  EXPECT_EQ(decoded->getIf<msg::VideoFrame>()->frame.presentationTime, 12);
  scheduler.advance(1.0);
  EXPECT_EQ(inFlight(), 0);
  std::vector<Resolution> expected = {{client, 20, false}, {client, 10, false}, {client, 11, false}, {client, 12, true}};
  auto got = resolutions();
  std::sort(got.begin() + 1, got.end(), [](const auto& a, const auto& b) { return a.presentationTime < b.presentationTime; });
  EXPECT_EQ(got, expected);
  // Nine frames were accepted: the last of them wrote its stream at priority -8.
  ASSERT_GE(tap->count(), 1u);
  EXPECT_EQ(tap->at(tap->count() - 1)->priorities, std::vector<std::int32_t>{-8});
}

// Oldest first: a frame sent in full (not yet acknowledged), a frame written whose bytes are
// still leaving, and a frame waiting for its stream. A key frame keeps the first, resets the
// second with 26220 and cancels the third, whose stream, opened late, is reset at once.
TEST_F(HostP2PVideoTest, KeyFrameKeepsWhatLeftResetsWhatIsLeavingAndCancelsWhatWaits) {
  net->setDirectPath(SimPathSettings{.rttSeconds = 0.4, .bandwidthBytesPerSecond = 100'000});
  admitPhone();
  const VideoFrameData sent = frameOf(800, 1.0);
  transport->sendVideo(sent, client);
  scheduler.advance(0.05);
  const VideoFrameData leaving = frameOf(40'000, 2.0);
  transport->sendVideo(leaving, client);
  scheduler.advance(0.02);
  ASSERT_EQ(tap->count(), 2u);
  tap->closeGate();
  const VideoFrameData waiting = frameOf(5'000, 3.0);
  transport->sendVideo(waiting, client);
  scheduler.runUntilIdle();
  EXPECT_EQ(inFlight(), 1) << "only the waiting frame holds a place";

  transport->sendVideo(frameOf(1000, 4.0, true), client);
  scheduler.runUntilIdle();
  const std::size_t kB = (payloadSize(leaving) + payloadSize(waiting)) / 1000;
  EXPECT_TRUE(logs.contains("TavrelMac:client=" + client.shortID() +
                            " p2p flush — 2 older frames behind a keyframe (1 reset, 1 never opened, " +
                            std::to_string(kB) + " kB); 1 kept, all sent"));
  EXPECT_FALSE(tap->at(0)->resetCode);
  EXPECT_EQ(tap->at(1)->resetCode, std::optional<std::uint64_t>(26220));

  tap->openGate();
  scheduler.advance(0.1);
  ASSERT_EQ(tap->count(), 4u);
  EXPECT_EQ(tap->at(2)->resetCode, std::optional<std::uint64_t>(26220)) << "opened after its cancel";
  EXPECT_TRUE(tap->at(2)->priorities.empty());
  EXPECT_FALSE(tap->at(3)->resetCode);

  // The phone gets the kept frame whole, the leaving one broken off with the code, then the key frame.
  auto first = run(phone.connection->acceptUni()).value().value();
  auto firstBody = run(first->readToEnd(1 << 20)).value();
  ASSERT_TRUE(firstBody.has_value());
  EXPECT_EQ(firstBody->size(), payloadSize(sent));
  auto second = run(phone.connection->acceptUni()).value().value();
  auto secondBody = run(second->readToEnd(1 << 20)).value();
  ASSERT_FALSE(secondBody.has_value());
  EXPECT_EQ(secondBody.error().kind, P2PErrorKind::streamReset);
  EXPECT_EQ(secondBody.error().code, std::optional<std::uint64_t>(26220));
  scheduler.advance(2.0);
  EXPECT_EQ(inFlight(), 0);
  EXPECT_EQ(resolutions(), (std::vector<Resolution>{{client, 4.0, true}}));
}

// Pipelines are flushed apart: a desk's key frame leaves the main stream's frames alone and
// the other way round; a key frame with nothing of its pipeline behind the kept prefix logs
// nothing.
TEST_F(HostP2PVideoTest, FlushKeepsDeskAndMainApart) {
  admitPhone();
  const HostClientID desk{Uuid::random()};
  tap->closeGate();
  transport->sendVideo(frameOf(300, 1.0), client);
  transport->sendDeskVideo(frameOf(300, 2.0), 1, desk, client);
  transport->sendDeskVideo(frameOf(300, 3.0, true), 1, desk, client);
  scheduler.runUntilIdle();
  EXPECT_TRUE(logs.contains("TavrelMac:client=" + desk.shortID() + " p2p flush — 1 older frames"));
  transport->sendVideo(frameOf(300, 4.0, true), client);
  scheduler.runUntilIdle();
  EXPECT_TRUE(logs.contains("TavrelMac:client=" + client.shortID() + " p2p flush — 1 older frames"));
  tap->openGate();
  std::vector<double> times;
  for (int i = 0; i < 2; ++i) {
    auto body = readNextStream();
    ASSERT_TRUE(body);
    auto decoded = TavrelBinaryCodec::decode(body->slice(1));
    ASSERT_TRUE(decoded);
    times.push_back(decoded->is<msg::DeskScoped>()
                        ? decoded->getIf<msg::DeskScoped>()->inner().getIf<msg::VideoFrame>()->frame.presentationTime
                        : decoded->getIf<msg::VideoFrame>()->frame.presentationTime);
  }
  EXPECT_EQ(times, (std::vector<double>{3.0, 4.0}));
  scheduler.advance(1.0);

  const auto flushes = logs.count("p2p flush");
  transport->sendVideo(frameOf(300, 5.0, true), client);
  ASSERT_TRUE(readNextStream());
  EXPECT_EQ(logs.count("p2p flush"), flushes);
}

// A key frame counts as delivered only when the client took all of it: one the client stops,
// and one whose connection ends, are reported not delivered, each exactly once.
TEST_F(HostP2PVideoTest, KeyFrameStoppedByTheClientIsNotDelivered) {
  net->setDirectPath(SimPathSettings{.rttSeconds = 0.1, .bandwidthBytesPerSecond = 50'000});
  admitPhone();
  transport->sendVideo(frameOf(60'000, 1.0, true), client);
  auto stream = run(phone.connection->acceptUni()).value().value();
  ASSERT_TRUE(stream->stop(9).has_value());
  scheduler.advance(3.0);
  EXPECT_EQ(resolutions(), (std::vector<Resolution>{{client, 1.0, false}}));

  transport->sendVideo(frameOf(60'000, 2.0, true), client);
  scheduler.advance(0.2);
  phone.connection->close(0, asBytes(std::string("bye")));
  scheduler.advance(3.0);
  EXPECT_EQ(resolutions(), (std::vector<Resolution>{{client, 1.0, false}, {client, 2.0, false}}));
}

// Once the route is retired nothing more is accepted and nothing is reported: a frame queued
// before the drop finds the route retired when its turn comes.
TEST_F(HostP2PVideoTest, RetiredRouteTakesNoFrames) {
  admitPhone();
  transport->drop(client, "gone");
  transport->sendVideo(frameOf(100, 1.0, true), client);
  scheduler.runUntilIdle();
  EXPECT_FALSE(transport->videoUniDepth(client));
  transport->sendVideo(frameOf(100, 2.0, true), client);
  scheduler.runUntilIdle();
  EXPECT_EQ(tap->openCalls, 0);
  EXPECT_TRUE(resolutions().empty());
  EXPECT_TRUE(skipped.empty());
}

}  // namespace
}  // namespace tavrel
