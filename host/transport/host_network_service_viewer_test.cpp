// The reference client as a viewer of a host on the LAN: the host sends real HEVC frames on
// its media route; the client writes them as a stream a probe reads, decodes them, asks for a
// key frame after a loss, and plays an input script back over the control connection.
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/random.h"
#include "core/protocol/node_key.h"
#include "core/protocol/typing_pace.h"
#include "host/transport/host_network_service_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/lan_media_peer.h"
#include "tests/support/temp_dir.h"
#include "tools/tavrel-client/client_media_route.h"
#include "tools/tavrel-client/client_viewer.h"
#include "tools/tavrel-client/input_script.h"
#include "tools/tavrel-client/input_script_runner.h"
#include "tools/tavrel-client/tavrel_client.h"
#include "tools/tavrel-client/viewer_test_support.h"

namespace tavrel {
namespace {

using testing::colourNear;
using testing::ColourPatch;

constexpr int kWidth = 320;
constexpr int kHeight = 192;
constexpr Rgb kRed{230, 30, 40};
constexpr Rgb kBlue{20, 40, 220};
constexpr Rgb kGreen{40, 200, 60};

// Twelve frames: red beside blue, then (from frame 6) red beside green; key frames at 0 and 8.
const std::vector<VideoFrameData>& hostFrames() {
  static const std::vector<VideoFrameData> frames = [] {
    const std::vector<ColourPatch> before{{0, 0, 160, 192, kRed}, {160, 0, 160, 192, kBlue}};
    const std::vector<ColourPatch> after{{0, 0, 160, 192, kRed}, {160, 0, 160, 192, kGreen}};
    std::vector<std::vector<ColourPatch>> pictures(6, before);
    pictures.resize(12, after);
    return testing::encodePictures(kWidth, kHeight, pictures, {8});
  }();
  return frames;
}

struct Probe {
  std::string codec;
  int width = 0;
  int height = 0;
  int frames = 0;
  std::string errors;
};

Probe probe(const std::filesystem::path& file) {
  const auto result = testing::runCommand(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", file.string()},
      {}, 60);
  Probe out;
  out.errors = result.errors;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "codec_name") out.codec = value;
    if (key == "width") out.width = std::stoi(value);
    if (key == "height") out.height = std::stoi(value);
    if (key == "nb_read_frames") out.frames = std::stoi(value);
  }
  return out;
}

class ViewerTest : public testing::HostNetworkServiceFixture {
 protected:
  void SetUp() override {
    HostNetworkServiceFixture::SetUp();
    ASSERT_EQ(hostFrames().size(), 12u);
    startService();
  }

  void TearDown() override {
    if (client) {
      clientQueue->sync([&] {
        if (viewer) viewer->cancel();
        if (media) media->cancel();
        viewer.reset();
        media.reset();
        client.reset();
      });
    }
    // The decoder's steps hold it until they have run.
    settle();
    HostNetworkServiceFixture::TearDown();
  }

  // A client armed on the host with a media route whose open byte has reached it, viewing
  // with `options` and writing the stream to `video`.
  void connectViewer(ClientViewer::Options options) {
    video = std::fopen((dir / "screen.hevc").c_str(), "wb");
    ASSERT_NE(video, nullptr);
    options.writeVideo = [this](ByteView bytes) {
      return std::fwrite(bytes.data(), 1, bytes.size(), video) == bytes.size();
    };
    client = TavrelClient::make(*clientQueue, sockets(), *NodeKey::fromSecret(*crypto::randomSecret(32)));
    viewer = ClientViewer::make(*clientQueue, scheduler, std::move(options),
                                {.send = [this](const TavrelMessage& message) { client->send(message); },
                                 .report =
                                     [this](const ClientEvent& event) {
                                       std::lock_guard lock(reportMutex);
                                       reports.push_back(event.line);
                                     },
                                 .onInputFinished = [this] { inputFinished = true; }});
    client->setCallbacks({.onLANPhaseChange = [this](TavrelClient::LANPhase phase) {
      if (phase != TavrelClient::LANPhase::armed || media) return;
      media = *ClientMediaRoute::make(sockets(), *clientQueue, client->lanSession(), "127.0.0.1", "127.0.0.1");
      media->setCallbacks({.onHostOpened = [this](const NetEndpoint&) { viewer->hostOpened(); },
                           .onDatagram = nullptr,
                           .onMessage = [this](const ClientMediaRoute::Received& r) { viewer->received(r); }});
      media->start();
      client->send(media->udpPortMessage());
    }});
    client->connect(hostEndpoint());
    ASSERT_TRUE(pumpUntil([&] { return !ready.empty(); }));
    id = ready.back();
    const auto keys = testing::LANCryptoPair::make();
    client->expectLANSessionAccept(keys.device);
    service->sendLANSessionAccept(id, keys.macEphPublic, Bytes(64, 0), keys.host);
    service->armLANSession(id);
    ASSERT_TRUE(pumpUntil([&] { return media && media->hostEndpoint() && service->mediaRoute(id); }));
  }

  // The host sends frames [from, to), each after the last has arrived; `lost` ones vanish on
  // the way.
  void hostSends(int from, int to, std::set<int> lost = {}) {
    for (int i = from; i < to; ++i) {
      if (lost.count(i)) network.setDatagramFilter([](const SimNetwork::Datagram&) { return false; });
      service->sendVideo(hostFrames()[static_cast<std::size_t>(i)], id);
      settle();
      network.setDatagramFilter(nullptr);
    }
  }

  std::filesystem::path closedVideo() {
    std::fclose(video);
    video = nullptr;
    return dir / "screen.hevc";
  }

  // Runs the scheduler (the decoder's queue is on it) until `count` pictures are out.
  bool decoded(std::int64_t count) {
    const FrameDecoder& decoder = *viewer->decoder();
    for (int round = 0; round < 6000 && decoder.pictureCount() < count; ++round) {
      settle();
      decoder.waitForPictures(count, std::chrono::milliseconds(5));
    }
    settle();
    return decoder.pictureCount() >= count;
  }

  std::vector<TavrelMessage> inputFromClient() const {
    std::vector<TavrelMessage> out;
    for (const auto& message : messagesFrom(id)) {
      if (message.is<msg::PointerEvent>() || message.is<msg::KeyEvent>() || message.is<msg::HidKeyEvent>() ||
          message.is<msg::TypeText>() || message.is<msg::ScrollEvent>()) {
        out.push_back(message);
      }
    }
    return out;
  }

  std::vector<msg::RequestKeyframe> keyFrameAsks() const {
    std::vector<msg::RequestKeyframe> out;
    for (const auto& message : messagesFrom(id)) {
      if (const auto* ask = message.getIf<msg::RequestKeyframe>()) out.push_back(*ask);
    }
    return out;
  }

  testing::TempDir dir;
  std::FILE* video = nullptr;
  std::unique_ptr<SerialExecutor> clientQueue = scheduler.makeQueue("quolm.tavrel.client");
  std::shared_ptr<TavrelClient> client;
  std::shared_ptr<ClientMediaRoute> media;
  std::shared_ptr<ClientViewer> viewer;
  HostClientID id;
  std::mutex reportMutex;
  std::vector<std::string> reports;
  bool inputFinished = false;
};

TEST_F(ViewerTest, TheHostsScreenBecomesAStreamAProbeReadsAndTheDecodedColoursMatch) {
  connectViewer({.decode = true, .probes = {{40, 96}, {280, 96}}});
  hostSends(0, 12);
  EXPECT_EQ(viewer->videoCounters().framesWritten, 12);
  EXPECT_EQ(viewer->videoCounters().keyFramesWritten, 2);
  // Only the ask every viewer makes as the route opens, holding no key frame yet.
  ASSERT_EQ(keyFrameAsks().size(), 1u);
  EXPECT_EQ(keyFrameAsks()[0].have, std::nullopt);

  const Probe read = probe(closedVideo());
  EXPECT_EQ(read.codec, "hevc") << read.errors;
  EXPECT_EQ(read.width, kWidth);
  EXPECT_EQ(read.height, kHeight);
  EXPECT_EQ(read.frames, 12);
  EXPECT_EQ(read.errors, "");

  ASSERT_TRUE(decoded(12));
  const auto picture = viewer->decoder()->latest();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixels->width(), kWidth);
  EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*picture->pixels, 40, 96), kRed));
  EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*picture->pixels, 280, 96), kGreen));
  std::lock_guard lock(reportMutex);
  ASSERT_EQ(reports.size(), 12u);
  EXPECT_TRUE(reports[0].starts_with("picture 320x192 pts=0.000 t=")) << reports[0];
  EXPECT_NE(reports[0].find(" at 40,96 #"), std::string::npos) << reports[0];
  EXPECT_NE(reports[11].find(" at 280,96 #"), std::string::npos) << reports[11];
}

TEST_F(ViewerTest, ALostFrameWaitsForTheNextKeyFrameAndAsksTheHostForOne) {
  connectViewer({.decode = true});
  hostSends(0, 8, {3});
  // Frames 4 to 7 depend on the lost one: none is written, one ask goes to the host naming
  // the key frame the client holds (after the one every viewer makes as the route opens).
  EXPECT_EQ(viewer->videoCounters().framesWritten, 3);
  EXPECT_EQ(viewer->videoCounters().gaps, 1);
  ASSERT_EQ(keyFrameAsks().size(), 2u);
  EXPECT_EQ(keyFrameAsks()[1].have, std::optional<double>(0.0));

  // Half a second later, frames still coming: it asks again.
  scheduler.advance(VideoSink::defaultAskInterval);
  hostSends(7, 8);  // sent again: a frame the host makes while the ask travels
  EXPECT_EQ(keyFrameAsks().size(), 3u);

  hostSends(8, 12);
  EXPECT_EQ(viewer->videoCounters().framesWritten, 7);
  EXPECT_FALSE(viewer->videoCounters().framesDropped == 0);

  const Probe read = probe(closedVideo());
  EXPECT_EQ(read.frames, 7);
  EXPECT_EQ(read.errors, "") << "the stream never refers to a picture it lacks";
  ASSERT_TRUE(decoded(7));
  EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*viewer->decoder()->latest()->pixels, 280, 96), kGreen));
}

TEST_F(ViewerTest, TheScriptPlaysOnceVideoFlowsAndArrivesInOrder) {
  const auto script = InputScript::parse(
      "move 100 50\nclick\nwait 200\nmove 10 10\ndown\nmove 30 40\nup\nkey ctrl+a\ntext \"hé\"\nscroll 0 -3\n"
      "click right");
  ASSERT_TRUE(script.has_value()) << script.error().description();
  std::vector<TavrelMessage> expected;
  for (const auto& step : script->steps) expected.insert(expected.end(), step.messages.begin(), step.messages.end());
  connectViewer({.input = *script});

  scheduler.advance(1);
  EXPECT_TRUE(inputFromClient().empty()) << "no input before the video flows";
  EXPECT_FALSE(viewer->inputStarted());

  hostSends(0, 1);
  EXPECT_TRUE(viewer->inputStarted());
  EXPECT_EQ(inputFromClient(), std::vector<TavrelMessage>(expected.begin(), expected.begin() + 2));
  // The wait, then the typed text: the lines after it wait until the host can have typed it.
  scheduler.advance(0.2);
  scheduler.advance(TypingPace::longestSeconds("hé") + InputScriptRunner::typingAllowanceSeconds);
  settle();
  EXPECT_EQ(inputFromClient(), expected);
  EXPECT_TRUE(inputFinished);
}

}  // namespace
}  // namespace tavrel
