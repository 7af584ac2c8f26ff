// The UDP media route over loopback: the host's sends reach the reference client's media
// route, and the client's microphone bundles and camera frames reach the host's callbacks.
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto/random.h"
#include "core/protocol/node_key.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/udp_video_framing.h"
#include "host/transport/host_network_service_fixture.h"
#include "platform/net/linux/asio_udp_connection.h"
#include "tests/support/lan_media_peer.h"
#include "tests/support/log_capture.h"
#include "tools/tavrel-client/tavrel_client.h"

namespace tavrel {
namespace {

using testing::LANMediaPeer;
using testing::LogCapture;

VideoFrameData videoFrame(std::size_t bytes, bool isKeyFrame = false, std::uint8_t fill = 0x5A) {
  VideoFrameData frame;
  Bytes data(bytes, fill);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(fill + i * 7);
  frame.bufferData = ByteBuffer(std::move(data));
  frame.isKeyFrame = isKeyFrame;
  if (isKeyFrame) frame.parameterSets = {Bytes{0x40, 0x01}, Bytes{0x42, 0x01}, Bytes{0x44, 0x01}};
  frame.width = 1920;
  frame.height = 1080;
  frame.presentationTime = 1.5;
  frame.duration = 1.0 / 60;
  return frame;
}

// A frame whose videoFrame message seals to exactly `sealedBytes`.
VideoFrameData frameSealingTo(std::size_t sealedBytes) {
  const std::size_t target = sealedBytes - LANSessionCrypto::sealOverhead;
  const std::size_t overhead = TavrelBinaryCodec::encode(msg::VideoFrame{videoFrame(0)}).size();
  VideoFrameData frame = videoFrame(target - overhead);
  EXPECT_EQ(TavrelBinaryCodec::encode(msg::VideoFrame{frame}).size(), target);
  return frame;
}

AudioBundle bundleSealingTo(std::size_t sealedBytes) {
  const std::size_t target = sealedBytes - LANSessionCrypto::sealOverhead;
  AudioBundle bundle{7, 123'456'789, {Bytes{}}};
  const std::size_t overhead = TavrelBinaryCodec::encode(msg::AudioBundle{bundle}).size();
  bundle.packets[0] = Bytes(target - overhead, 0x11);
  EXPECT_EQ(TavrelBinaryCodec::encode(msg::AudioBundle{bundle}).size(), target);
  return bundle;
}

// A session's keys with a second host side from the same key agreement: the twin seals what
// the host seals, byte for byte, once its counter is put where the host's is.
struct TwinnedKeys {
  testing::LANCryptoPair pair;
  std::shared_ptr<LANSessionCrypto> hostTwin;
};

TwinnedKeys twinnedKeys() {
  const auto hostEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto deviceEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto hostPublic = LANSessionCrypto::publicKeyBytes(hostEph);
  const auto devicePublic = LANSessionCrypto::publicKeyBytes(deviceEph);
  const Bytes transcript = *crypto::randomBytes(32);
  TwinnedKeys keys;
  keys.pair.host = *LANSessionCrypto::deriveSession(hostEph, devicePublic, transcript);
  keys.pair.device = *LANSessionCrypto::deriveSession(deviceEph, hostPublic, transcript);
  keys.pair.macEphPublic = Bytes(hostPublic.begin(), hostPublic.end());
  keys.hostTwin = *LANSessionCrypto::deriveSession(hostEph, devicePublic, transcript);
  return keys;
}

class MediaRouteTest : public testing::HostNetworkServiceFixture {
 protected:
  void SetUp() override {
    HostNetworkServiceFixture::SetUp();
    auto callbacks = recordingCallbacks();
    callbacks.onUDPVideoRouteReady = [this](HostClientID id) { routeReady.push_back(id); };
    callbacks.onMediaPathBlocked = [this](HostClientID id, const std::optional<std::string>& reason) {
      pathReports.push_back({id, reason});
    };
    callbacks.onVideoFrameSkipped = [this](HostClientID id, int inFlight) { skipped.push_back({id, inFlight}); };
    callbacks.onMicBundle = [this](HostClientID id, const AudioBundle& bundle) { micBundles.push_back({id, bundle}); };
    callbacks.onCameraFrame = [this](HostClientID id, const VideoFrameData& frame) {
      cameraFrames.push_back({id, frame});
    };
    service->setCallbacks(std::move(callbacks));
    startService();
  }

  void TearDown() override {
    peers.clear();
    HostNetworkServiceFixture::TearDown();
  }

  // A connected client whose control connection the host has made ready.
  std::pair<LANMediaPeer*, HostClientID> connect() {
    const std::size_t before = ready.size();
    peers.push_back(std::make_unique<LANMediaPeer>(sockets(), scheduler, hostEndpoint()));
    EXPECT_TRUE(pumpUntil([&] { return ready.size() > before; }));
    return {peers.back().get(), ready.back()};
  }

  void arm(LANMediaPeer& peer, HostClientID id) {
    service->sendLANSessionAccept(id, peer.keys.macEphPublic, Bytes(64, 0), peer.keys.host);
    peer.sealed = true;
    service->armLANSession(id);
  }

  // A client with a published route whose open byte has reached it.
  std::pair<LANMediaPeer*, HostClientID> routedClient() {
    auto [peer, id] = connect();
    arm(*peer, id);
    peer->openMedia();
    peer->announceMedia();
    EXPECT_TRUE(pumpUntil([&, p = peer] { return p->media->hostEndpoint().has_value(); }));
    EXPECT_TRUE(service->mediaRoute(id));
    return {peer, id};
  }

  std::vector<std::uint32_t> sequencesOf(const LANMediaPeer& peer, std::uint8_t marker,
                                         std::optional<std::uint16_t> desk = std::nullopt) {
    std::vector<std::uint32_t> out;
    for (const auto& received : peer.received) {
      if (received.marker == marker && received.desk == desk) out.push_back(received.frameSequence.value_or(~0u));
    }
    return out;
  }

  std::vector<std::unique_ptr<LANMediaPeer>> peers;
  std::vector<HostClientID> routeReady;
  std::vector<std::pair<HostClientID, std::optional<std::string>>> pathReports;
  std::vector<std::pair<HostClientID, int>> skipped;
  std::vector<std::pair<HostClientID, AudioBundle>> micBundles;
  std::vector<std::pair<HostClientID, VideoFrameData>> cameraFrames;
};

// --- Opening, publishing, clearing

TEST_F(MediaRouteTest, PortAnnouncedBeforeArmingIsKeptAndOpenedOnArming) {
  LogCapture log;
  auto [peer, id] = connect();
  peer->openMedia();
  peer->announceMedia();  // plain: no session yet
  ASSERT_TRUE(pumpUntil([&] {
    const auto all = messagesFrom(id);
    return std::any_of(all.begin(), all.end(), [](const TavrelMessage& m) { return m.is<msg::UdpPort>(); });
  }));
  // An unproven client cannot make the host send to a port of its choosing.
  EXPECT_TRUE(peer->datagrams.empty());
  EXPECT_FALSE(peer->media->hostEndpoint().has_value());
  EXPECT_TRUE(routeReady.empty());
  EXPECT_TRUE(pathReports.empty());
  EXPECT_FALSE(log.contains("UDP route ready"));
  EXPECT_EQ(log.count("client=" + id.shortID() + " udpPort " + std::to_string(peer->media->port()) +
                      " kept until the LAN session is armed"),
            1u);
  EXPECT_FALSE(service->mediaRoute(id));
  service->sendVideo(videoFrame(100), id);
  settle();
  EXPECT_TRUE(peer->received.empty());

  arm(*peer, id);
  ASSERT_TRUE(pumpUntil([&] { return peer->media->hostEndpoint().has_value() && !pathReports.empty(); }));
  EXPECT_EQ(peer->datagrams.front().view()[0], TavrelConstants::udpOpenMarker);
  EXPECT_EQ(peer->datagrams.front().size(), 1u);
  EXPECT_EQ(routeReady, std::vector<HostClientID>{id});
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " UDP route ready port=" + std::to_string(peer->media->port())));
  EXPECT_TRUE(log.contains("UDP send buffer granted="));
  // The socket starts usable: reported with no reason.
  EXPECT_EQ(pathReports.front(), (std::pair<HostClientID, std::optional<std::string>>{id, std::nullopt}));
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " UDP media path usable again"));
  EXPECT_TRUE(service->mediaRoute(id));
  EXPECT_EQ(log.count("client=" + id.shortID() + " media route published"), 1u);
}

TEST_F(MediaRouteTest, ReKeyingClearsAndRetiresTheRoute) {
  auto [peer, id] = routedClient();
  auto old = service->mediaRoute(id);
  LogCapture log;
  service->sendLANSessionAccept(id, peer->keys.macEphPublic, Bytes(64, 0), peer->keys.host);
  EXPECT_FALSE(service->mediaRoute(id));
  EXPECT_TRUE(old->isRetired());
  EXPECT_EQ(log.count("client=" + id.shortID() + " media route cleared"), 1u);
  // Work for the retired route does nothing.
  old->queue->post([svc = service, old, frame = videoFrame(100)] { svc->sendVideo(frame, *old, std::nullopt); });
  settle();
  EXPECT_TRUE(peer->received.empty());

  // Clearing again writes nothing; re-arming publishes a fresh route.
  service->wipeLANSession(id);
  EXPECT_EQ(log.count("media route cleared"), 1u);
}

TEST_F(MediaRouteTest, SecondUdpPortStartsAFreshRouteAtSequenceZero) {
  auto [peer, id] = routedClient();
  service->sendVideo(videoFrame(3000, true), id);
  service->sendVideo(videoFrame(3000), id);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 2; }));
  EXPECT_EQ(sequencesOf(*peer, TavrelConstants::udpVideoMarker), (std::vector<std::uint32_t>{0, 1}));
  const auto first = service->mediaRoute(id);

  LogCapture log;
  peer->openMedia();
  peer->announceMedia();
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->media->hostEndpoint().has_value(); }));
  const auto second = service->mediaRoute(id);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->isRetired());
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " media route cleared"));
  EXPECT_EQ(first->udp->state(), UdpConnection::State::cancelled);

  service->sendVideo(videoFrame(3000), id);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 1; }));
  EXPECT_EQ(sequencesOf(*peer, TavrelConstants::udpVideoMarker), (std::vector<std::uint32_t>{0}));
}

// The slot the session takes when it learns of the client reads each route the client is
// given, from the first to the one a new port brings, and none once the client has left.
TEST_F(MediaRouteTest, TheClientsSlotFollowsItsRouteUntilItLeaves) {
  auto [peer, id] = connect();
  const auto slot = service->mediaRouteSlot(id);
  EXPECT_FALSE(slot->route());
  arm(*peer, id);
  peer->openMedia();
  peer->announceMedia();
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->media->hostEndpoint().has_value(); }));
  const auto first = slot->route();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, service->mediaRoute(id));
  service->sendVideo(videoFrame(100), first);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 1; }));

  peer->openMedia();
  peer->announceMedia();
  ASSERT_TRUE(pumpUntil([&] { return slot->route() && slot->route() != first; }));
  EXPECT_EQ(slot->route(), service->mediaRoute(id));
  EXPECT_TRUE(first->isRetired());

  const auto last = slot->route();
  LogCapture log;
  service->drop(id, "gone");
  ASSERT_TRUE(pumpUntil([&, client = id] { return std::ranges::count(removed, client) == 1; }));
  EXPECT_FALSE(slot->route());
  EXPECT_TRUE(last->isRetired());
  EXPECT_EQ(log.count("client=" + id.shortID() + " media route cleared"), 1u);
  EXPECT_FALSE(service->mediaRouteSlot(id)->route());
}

TEST_F(MediaRouteTest, SamePortAnnouncedAgainMovesTheClientToTheNewHostSocket) {
  auto [peer, id] = routedClient();
  const NetEndpoint firstHostSocket = *peer->media->hostEndpoint();
  service->sendVideo(videoFrame(100), id);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 1; }));

  peer->announceMedia();
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->media->hostEndpoint() != firstHostSocket; }));
  service->sendVideo(videoFrame(100), id);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 2; }));
  EXPECT_EQ(sequencesOf(*peer, TavrelConstants::udpVideoMarker), (std::vector<std::uint32_t>{0, 0}));
}

TEST_F(MediaRouteTest, UnreachableClientPortReportsTheBlockedPath) {
  auto [peer, id] = routedClient();
  const auto route = service->mediaRoute(id);
  // Frames whose completions the broken path will never bring: the report empties the list.
  route->queue->sync([&] {
    for (int i = 0; i < 5; ++i) route->inFlight.record(scheduler.now());
  });
  LogCapture log;
  peer->media->cancel();  // the port closes: the kernel answers with "port unreachable"
  for (int i = 0; i < 3; ++i) service->sendVideo(videoFrame(100), id);
  const auto blocked = [&] {
    return std::find_if(pathReports.begin(), pathReports.end(), [](const auto& r) { return r.second.has_value(); });
  };
  ASSERT_TRUE(pumpUntil([&] { return blocked() != pathReports.end(); }));
  EXPECT_EQ(blocked()->first, id);
  EXPECT_EQ(blocked()->second, std::optional<std::string>("the network path is unavailable"));
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " UDP media path unsatisfied — the network path is unavailable"));
  EXPECT_TRUE(service->mediaRoute(id));  // nothing is torn down
  settle();
  EXPECT_EQ(route->queue->sync([&] { return route->inFlight.count(); }), 0u);
}

TEST_F(MediaRouteTest, ReferenceClientOpensItsMediaRouteOnceArmed) {
  auto clientQueue = scheduler.makeQueue("quolm.tavrel.client");
  auto client = TavrelClient::make(*clientQueue, sockets(), *NodeKey::fromSecret(*crypto::randomSecret(32)));
  std::shared_ptr<ClientMediaRoute> media;
  std::vector<ClientMediaRoute::Received> received;
  client->setCallbacks({.onLANPhaseChange = [&](TavrelClient::LANPhase phase) {
    if (phase != TavrelClient::LANPhase::armed || media) return;
    media = *ClientMediaRoute::make(sockets(), *clientQueue, client->lanSession(), "127.0.0.1", "127.0.0.1");
    media->setCallbacks({.onMessage = [&](const ClientMediaRoute::Received& r) { received.push_back(r); }});
    media->start();
    client->send(media->udpPortMessage());
  }});
  client->connect(hostEndpoint());
  ASSERT_TRUE(pumpUntil([&] { return !ready.empty(); }));
  const HostClientID id = ready.back();

  const auto keys = testing::LANCryptoPair::make();
  client->expectLANSessionAccept(keys.device);
  service->sendLANSessionAccept(id, keys.macEphPublic, Bytes(64, 0), keys.host);
  service->armLANSession(id);
  ASSERT_TRUE(pumpUntil([&] { return media && media->hostEndpoint() && service->mediaRoute(id); }));

  const VideoFrameData frame = videoFrame(20'000, true);
  service->sendVideo(frame, id);
  ASSERT_TRUE(pumpUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0].message.getIf<msg::VideoFrame>()->frame, frame);

  ASSERT_TRUE(media->sendCameraFrame(videoFrame(8000)));
  ASSERT_TRUE(media->sendMicBundle(AudioBundle{1, 2, {Bytes{3}}}));
  ASSERT_TRUE(pumpUntil([&] { return cameraFrames.size() == 1 && micBundles.size() == 1; }));
  EXPECT_EQ(cameraFrames[0].second, videoFrame(8000));

  clientQueue->sync([&] {
    media.reset();
    client.reset();
  });
}

// --- Sends

TEST_F(MediaRouteTest, VideoFrameIsRejoinedWhole) {
  auto [peer, id] = routedClient();
  const VideoFrameData frame = videoFrame(100'000, true);
  service->sendVideo(frame, id);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 1; }));
  const auto& received = peer->received.front();
  ASSERT_TRUE(received.message.is<msg::VideoFrame>());
  EXPECT_EQ(received.message.getIf<msg::VideoFrame>()->frame, frame);
  EXPECT_TRUE(received.isKeyFrame);
  EXPECT_GT(received.datagrams, 60);
  for (const auto& datagram : peer->datagrams) {
    EXPECT_LE(datagram.size(), static_cast<std::size_t>(TavrelConstants::udpFragmentPayloadCapacity));
  }
}

// The frame's head and picture are sealed where they lie; on the wire that must be exactly the
// joined message sealed whole and cut, whatever the sizes and the desk.
TEST_F(MediaRouteTest, VideoDatagramsAreTheJoinedMessageSealedAndCut) {
  auto [peer, id] = connect();
  const TwinnedKeys keys = twinnedKeys();
  peer->keys = keys.pair;
  arm(*peer, id);
  peer->openMedia();
  peer->announceMedia();
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->media->hostEndpoint().has_value(); }));
  const HostClientID deskClient{Uuid::random()};

  struct Case {
    const char* name;
    VideoFrameData frame;
    std::optional<std::uint16_t> desk;
    std::uint32_t sequence;
  };
  const std::vector<Case> cases = {
      {"no picture", videoFrame(0), std::nullopt, 0},
      {"one datagram", videoFrame(333), std::nullopt, 1},
      {"key frame of many datagrams", videoFrame(100'003, true), std::nullopt, 2},
      {"desk, one datagram", videoFrame(17), 4, 0},
      {"desk key frame of many datagrams", videoFrame(40'001, true), 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer->datagrams.clear();
    peer->received.clear();
    const auto s2c = LANSessionCrypto::Direction::udpS2C;
    keys.hostTwin->setSendCounterForTesting(s2c, keys.pair.host->sendCounter(s2c));
    if (c.desk) {
      service->sendDeskVideo(c.frame, {*c.desk, deskClient}, id);
    } else {
      service->sendVideo(c.frame, id);
    }
    ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 1; }));

    const Bytes joined = c.desk ? TavrelBinaryCodec::encode(msg::DeskScoped::wrap(*c.desk, msg::VideoFrame{c.frame}))
                                : TavrelBinaryCodec::encode(msg::VideoFrame{c.frame});
    const Bytes sealed = *keys.hostTwin->seal(s2c, joined);
    const auto expected = *UDPVideoFraming::fragment(
        sealed, c.frame.isKeyFrame, c.sequence,
        c.desk ? TavrelConstants::udpDeskVideoMarker : TavrelConstants::udpVideoMarker, c.desk,
        TavrelConstants::udpFragmentPayloadCapacity);
    ASSERT_EQ(peer->datagrams.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(peer->datagrams[i], expected[i]) << "datagram " << i;
  }
}

TEST_F(MediaRouteTest, DatagramSizesAtTheOneDatagramBoundary) {
  auto [peer, id] = routedClient();
  struct Case {
    std::size_t sealed;
    std::vector<std::size_t> datagramSizes;
  };
  const std::vector<Case> videoCases = {{1442, {1452}}, {1443, {1452, 11}}};
  for (const auto& c : videoCases) {
    peer->datagrams.clear();
    peer->received.clear();
    service->sendVideo(frameSealingTo(c.sealed), id);
    ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 1; })) << c.sealed;
    std::vector<std::size_t> sizes;
    for (const auto& datagram : peer->datagrams) sizes.push_back(datagram.size());
    EXPECT_EQ(sizes, c.datagramSizes) << c.sealed;
  }

  // Audio is never cut: 1451 sealed bytes fill one datagram, 1452 are refused.
  LogCapture log;
  peer->datagrams.clear();
  peer->received.clear();
  service->sendAudioBundle(bundleSealingTo(1451), id);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 1; }));
  ASSERT_EQ(peer->datagrams.size(), 1u);
  EXPECT_EQ(peer->datagrams[0].size(), 1452u);
  EXPECT_EQ(peer->received[0].message.getIf<msg::AudioBundle>()->bundle, bundleSealingTo(1451));

  service->sendAudioBundle(bundleSealingTo(1452), id);
  settle();
  EXPECT_EQ(peer->datagrams.size(), 1u);
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " audio bundle dropped — 1452 B sealed exceeds one datagram"));
}

TEST_F(MediaRouteTest, InFlightCapLeavesRoomForKeyFramesOnly) {
  auto [peer, id] = routedClient();
  LogCapture log;
  // All queued before any completion can come back: six ordinary frames fill the cap, the
  // seventh is refused, three key frames take the reserve, a fourth is refused.
  for (int i = 0; i < 7; ++i) service->sendVideo(videoFrame(2000), id);
  for (int i = 0; i < 4; ++i) service->sendVideo(videoFrame(2000, true), id);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 9; }));
  EXPECT_EQ(skipped, (std::vector<std::pair<HostClientID, int>>{{id, 6}, {id, 9}}));
  EXPECT_EQ(log.count("KEYFRAME dropped"), 1u);
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " KEYFRAME dropped (in-flight cap+reserve) total=2"));
  EXPECT_EQ(sequencesOf(*peer, TavrelConstants::udpVideoMarker), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

  // Completions free the places again.
  const auto route = service->mediaRoute(id);
  ASSERT_TRUE(pumpUntil([&] { return route->queue->sync([&] { return route->inFlight.count(); }) == 0; }));
  service->sendVideo(videoFrame(2000), id);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 10; }));
}

// On a real socket the kernel takes a frame's datagrams during the send: no completion has to
// come back before the next frame, so frames sent back to back never meet the cap.
TEST_F(MediaRouteTest, FramesTheKernelTakesAtOnceHoldNoPlaceInFlight) {
  asio::io_context io;
  auto receiver = AsioUdpConnection::bind(io, NetEndpoint{"127.0.0.1", 0}, {.receiveBufferBytes = 4 * 1024 * 1024});
  ASSERT_TRUE(receiver);
  auto udp = AsioUdpConnection::connect(io, NetEndpoint{"127.0.0.1", (*receiver)->localEndpoint().port});
  ASSERT_TRUE(udp);
  (*udp)->start(scheduler);
  (*receiver)->start(scheduler);
  const auto keys = testing::LANCryptoPair::make();
  auto route = std::make_shared<MediaRoute>(HostClientID{Uuid::random()}, *udp, keys.host, scheduler);

  constexpr int frames = 3 * VideoInFlight::maxFrames;
  for (int i = 0; i < frames; ++i) {
    route->queue->sync([&] { service->sendVideo(videoFrame(20'000), *route, std::nullopt); });
  }
  EXPECT_TRUE(skipped.empty());
  EXPECT_EQ(route->inFlight.count(), 0u);
  EXPECT_EQ(route->videoSequence, static_cast<std::uint32_t>(frames));

  // Every datagram is on its way: the receiver finds each frame's last one.
  std::vector<std::uint32_t> lastOfFrame;
  std::function<void()> readOn = [&] {
    (*receiver)->receiveBatch([&](std::span<const UdpConnection::Received> batch,
                                  const std::optional<NetError>& error) {
      if (error) return;
      for (const auto& datagram : batch) {
        auto fragment = UDPVideoFraming::readHeader(datagram.bytes, TavrelConstants::udpVideoMarker, false);
        if (fragment && fragment->fragIndex + 1 == fragment->totalFragments) {
          lastOfFrame.push_back(fragment->frameSequence);
        }
      }
      readOn();
    });
  };
  readOn();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (lastOfFrame.size() < static_cast<std::size_t>(frames) && std::chrono::steady_clock::now() < deadline) {
    io.poll();
    io.restart();
    scheduler.runUntilIdle();
  }
  ASSERT_EQ(lastOfFrame.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) EXPECT_EQ(lastOfFrame[i], static_cast<std::uint32_t>(i));
  (*receiver)->cancel();
  (*udp)->cancel();
}

TEST_F(MediaRouteTest, FramesWhoseCompletionNeverCameAreWrittenOffAfterASecond) {
  auto [peer, id] = routedClient();
  const auto route = service->mediaRoute(id);
  // Six frames lost in a path that never reported them, the newest 0.5 s old, fill the cap.
  route->queue->sync([&] {
    const double now = scheduler.now();
    for (double age : {1.6, 1.4, 1.2, 1.0, 0.5, 0.5}) route->inFlight.record(now - age);
  });
  LogCapture log;
  service->sendVideo(videoFrame(100), id);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 1; }));
  EXPECT_TRUE(log.contains("client=" + id.shortID() +
                           " wrote off 4 in-flight video frame(s) with no completion — send path is not draining"));
  EXPECT_TRUE(skipped.empty());
}

TEST_F(MediaRouteTest, DeskKeyFrameAtTheCapIsReportedForTheDesk) {
  auto [peer, id] = routedClient();
  const auto route = service->mediaRoute(id);
  route->queue->sync([&] {
    for (int i = 0; i < 9; ++i) route->inFlight.record(scheduler.now());
  });
  LogCapture log;
  const HostClientID deskClient{Uuid::random()};
  service->sendDeskVideo(videoFrame(100, true), {2, deskClient}, id);
  settle();
  EXPECT_EQ(skipped, (std::vector<std::pair<HostClientID, int>>{{deskClient, 9}}));
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " KEYFRAME dropped (in-flight cap+reserve) desk=2 total=1"));
  EXPECT_TRUE(peer->received.empty());
}

TEST_F(MediaRouteTest, StreamsCountTheirSequencesIndependently) {
  auto [peer, id] = connect();
  arm(*peer, id);
  LogCapture log;
  // Armed, no route yet: the backdrop goes over the sealed control connection and uses no
  // UDP sequence.
  service->sendBackdropStill(msg::BackdropStill{41, 100, 100, 10, 10, Bytes(3000, 1)}, id);
  settle();
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " backdrop gen=41 via sealed TCP fallback (UDP not ready)"));
  service->sendDeskScoped(msg::BackdropStill{1, 1, 1, 1, 1, Bytes(10, 1)}, 1, id);
  settle();
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " desk=1 backdrop skipped — LAN not armed or no media route"));

  peer->openMedia();
  peer->announceMedia();
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->media->hostEndpoint().has_value(); }));
  const HostClientID deskClient{Uuid::random()};
  service->sendVideo(videoFrame(500), id);
  service->sendDeskVideo(videoFrame(500), {1, deskClient}, id);
  service->sendDeskVideo(videoFrame(500), {1, deskClient}, id);
  service->sendDeskVideo(videoFrame(500), {2, deskClient}, id);
  service->sendBackdropStill(msg::BackdropStill{42, 100, 100, 10, 10, Bytes(3000, 2)}, id);
  service->sendDeskScoped(msg::BackdropStill{7, 1, 1, 1, 1, Bytes(10, 1)}, 2, id);
  ASSERT_TRUE(pumpUntil([&, p = peer] { return p->received.size() == 6; }));

  EXPECT_EQ(sequencesOf(*peer, TavrelConstants::udpVideoMarker), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(sequencesOf(*peer, TavrelConstants::udpDeskVideoMarker, 1), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(sequencesOf(*peer, TavrelConstants::udpDeskVideoMarker, 2), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(sequencesOf(*peer, TavrelConstants::udpBackdropMarker), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(sequencesOf(*peer, TavrelConstants::udpDeskBackdropMarker, 2), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " backdrop gen=42 via UDP fragments=3 bytes=2 KB"));
  for (const auto& received : peer->received) {
    if (received.marker != TavrelConstants::udpDeskVideoMarker) continue;
    const auto* scoped = received.message.getIf<msg::DeskScoped>();
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->desk, *received.desk);
    EXPECT_TRUE(scoped->inner().is<msg::VideoFrame>());
  }
}

TEST_F(MediaRouteTest, WrappedNonceCounterDropsTheClientAndSendsNothing) {
  auto [peer, id] = routedClient();
  const auto route = service->mediaRoute(id);
  peer->keys.host->setSendCounterForTesting(LANSessionCrypto::Direction::udpS2C,
                                            std::numeric_limits<std::uint64_t>::max());
  LogCapture log;
  service->sendVideo(videoFrame(100), id);
  ASSERT_TRUE(pumpUntil([&] { return !removed.empty(); }));
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " video seal failed — "));
  EXPECT_TRUE(log.contains("client=" + id.shortID() + " drop — LAN nonce counter wrapped"));
  EXPECT_EQ(route->videoSequence, 0u);
  EXPECT_EQ(route->inFlight.count(), 0u);
  EXPECT_TRUE(peer->received.empty());
}

// --- Receives

TEST_F(MediaRouteTest, MicBundlesArriveOnceAndJunkIsIgnored) {
  auto [peer, id] = routedClient();
  const AudioBundle bundle{9, 42, {Bytes{1, 2, 3}, Bytes{4}}};
  // Junk first: the loop goes on past it.
  peer->media->sendRaw(ByteBuffer(Bytes{TavrelConstants::udpMicMarker}));
  peer->media->sendRaw(ByteBuffer(Bytes{TavrelConstants::udpAudioMarker, 1, 2, 3}));
  peer->media->sendRaw(ByteBuffer(Bytes(40, TavrelConstants::udpMicMarker)));  // does not open

  const Bytes body = TavrelBinaryCodec::encode(msg::MicBundle{bundle});
  Bytes datagram{TavrelConstants::udpMicMarker};
  const Bytes sealed = *peer->keys.device->sealUDPC2S(body);
  datagram.insert(datagram.end(), sealed.begin(), sealed.end());
  peer->media->sendRaw(ByteBuffer::copyOf(datagram));
  peer->media->sendRaw(ByteBuffer::copyOf(datagram));  // replayed
  ASSERT_TRUE(peer->media->sendMicBundle(AudioBundle{10, 43, {Bytes{5}}}));
  ASSERT_TRUE(pumpUntil([&] { return micBundles.size() == 2; }));
  settle();
  ASSERT_EQ(micBundles.size(), 2u);
  EXPECT_EQ(micBundles[0].first, id);
  EXPECT_EQ(micBundles[0].second, bundle);
  EXPECT_EQ(micBundles[1].second.sequence, 10u);
}

class CameraFragmentsTest : public MediaRouteTest {
 protected:
  void SetUp() override {
    MediaRouteTest::SetUp();
    std::tie(peer, id) = routedClient();
  }

  // The sealed cameraFrame of `frame`, cut into `count`-ish fragments under `sequence`.
  std::vector<ByteBuffer> fragments(const VideoFrameData& frame, std::uint32_t sequence, std::int64_t datagramSize) {
    const Bytes body = TavrelBinaryCodec::encode(msg::CameraFrame{frame});
    const Bytes sealed = *peer->keys.device->sealUDPC2S(body);
    return *UDPVideoFraming::fragment(sealed, frame.isKeyFrame, sequence, TavrelConstants::udpCameraMarker,
                                      std::nullopt, datagramSize);
  }

  void send(const std::vector<ByteBuffer>& datagrams, std::initializer_list<std::size_t> order) {
    for (std::size_t index : order) peer->media->sendRaw(datagrams.at(index));
  }

  LANMediaPeer* peer = nullptr;
  HostClientID id;
};

TEST_F(CameraFragmentsTest, OutOfOrderAndDuplicatedFragmentsJoinInIndexOrder) {
  const VideoFrameData frame = videoFrame(3000, true);
  const auto datagrams = fragments(frame, 5, 1200);
  ASSERT_EQ(datagrams.size(), 3u);
  send(datagrams, {2, 0, 0, 1, 1});
  ASSERT_TRUE(pumpUntil([&] { return cameraFrames.size() == 1; }));
  EXPECT_EQ(cameraFrames[0].first, id);
  EXPECT_EQ(cameraFrames[0].second, frame);

  // The same fragments again are a replay: joined, but refused when opened.
  send(datagrams, {0, 1, 2});
  // The reference client's own sender goes through after them.
  ASSERT_TRUE(peer->media->sendCameraFrame(videoFrame(5000)));
  ASSERT_TRUE(pumpUntil([&] { return cameraFrames.size() == 2; }));
  settle();
  EXPECT_EQ(cameraFrames.size(), 2u);
  EXPECT_EQ(cameraFrames[1].second, videoFrame(5000));
}

TEST_F(CameraFragmentsTest, FragmentWithAnotherCountCannotCorruptTheFrame) {
  const VideoFrameData frame = videoFrame(3000);
  const auto datagrams = fragments(frame, 8, 1200);  // 3 fragments
  // A forged fragment of the same frame that claims 2 fragments and would complete it.
  const auto forged = fragments(videoFrame(100), 8, 1200);
  Bytes twoCount(datagrams[1].begin(), datagrams[1].end());
  twoCount[7] = 2;  // fragment count, low byte
  send(datagrams, {0});
  peer->media->sendRaw(ByteBuffer(std::move(twoCount)));
  peer->media->sendRaw(forged[0]);  // a count of 1 for a frame collecting 3
  send(datagrams, {1, 2});
  ASSERT_TRUE(pumpUntil([&] { return cameraFrames.size() == 1; }));
  settle();
  EXPECT_EQ(cameraFrames.size(), 1u);
  EXPECT_EQ(cameraFrames[0].second, frame);
}

TEST_F(CameraFragmentsTest, SequencesWrapAndLateFramesStillArrive) {
  const auto route = service->mediaRoute(id);
  const auto frame10 = fragments(videoFrame(2000, false, 10), 0xFFFF'FFFEu, 1200);
  const auto frame11 = fragments(videoFrame(2000, false, 11), 0xFFFF'FFFFu, 1200);
  const auto frame12 = fragments(videoFrame(2000, false, 12), 0, 1200);
  send(frame10, {0});
  send(frame11, {0, 1});
  ASSERT_TRUE(pumpUntil([&] { return cameraFrames.size() == 1; }));
  // The older frame completes after the newer one: delivered, the newest stays.
  send(frame10, {1});
  ASSERT_TRUE(pumpUntil([&] { return cameraFrames.size() == 2; }));
  EXPECT_EQ(cameraFrames[1].second, videoFrame(2000, false, 10));
  EXPECT_EQ(route->camera.latestSequence(), 0xFFFF'FFFFu);
  // Frame 0 is newer than 2^32 - 1.
  send(frame12, {1, 0});
  ASSERT_TRUE(pumpUntil([&] { return cameraFrames.size() == 3; }));
  EXPECT_EQ(route->camera.latestSequence(), 0u);
}

TEST_F(CameraFragmentsTest, DatagramsFromAnotherAddressAreIgnored) {
  // A sealed, genuine frame replayed by a stranger's socket never reaches the route.
  const auto datagrams = fragments(videoFrame(500), 3, 1452);
  auto stranger = *sockets().udpBind(NetEndpoint{"127.0.0.1", 0});
  stranger->start(scheduler);
  for (const auto& datagram : datagrams) stranger->sendTo(*peer->media->hostEndpoint(), datagram);
  settle();
  EXPECT_TRUE(cameraFrames.empty());
  // The same datagrams from the client are accepted: the stranger consumed nothing.
  send(datagrams, {0});
  ASSERT_TRUE(pumpUntil([&] { return cameraFrames.size() == 1; }));
}

}  // namespace
}  // namespace tavrel
