// Peer-to-peer video: 100 kB frames through HostP2PTransport::sendVideo to a phone that reads
// each frame's stream to its end, on SimNet with no delay and bandwidth without a practical
// limit, all on one ManualScheduler thread. Beside it, the same frames encoded by the codec
// alone, and the same encoded payloads carried by SimNet alone (a stream each, opened,
// written, finished and read, with no transport around them). Through the adapter minus the
// two others is what the adapter itself adds: the route queue hop, the ticket bookkeeping,
// the chained open and the write and acknowledgement tasks.
//
// BM_PictureCopiesBesideSimNetAlone runs both in one process, in alternating rounds, and
// counts the bytes that reach the host's streams from anywhere but the picture's own buffer,
// less the frame's head: "copies/frame" is those bytes over the picture's size (0 when the
// picture goes out uncopied), "ratio" the adapter's time per frame over SimNet alone writing
// the head and the picture itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "host/transport/connection_wrapping_network_fixture.h"
#include "host/transport/host_p2p_transport.h"
#include "host/transport/stream_tap_fixture.h"
#include "platform/p2p/sim/sim_net.h"

namespace {

using namespace tavrel;

constexpr std::size_t kFrameBytes = 100'000;
constexpr char kRelay[] = "https://relay-use.tavrel.invalid/";

VideoFrameData frame100k() {
  VideoFrameData frame;
  Bytes data(kFrameBytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  frame.bufferData = ByteBuffer(std::move(data));
  frame.width = 1920;
  frame.height = 1080;
  return frame;
}

SimPathSettings fastPath() { return SimPathSettings{.rttSeconds = 0, .bandwidthBytesPerSecond = 1e13, .mtu = 1500}; }

SimLinkSettings bigWindows() {
  SimLinkSettings link;
  link.streamWindow = 16 << 20;
  link.connectionWindow = 256 << 20;
  link.sendBuffer = 1 << 20;
  link.initialCwnd = 64 << 20;
  link.maxCwnd = 256 << 20;
  link.maxStreams = 1000;
  return link;
}

crypto::SecretBytes seedOf(std::uint8_t value) { return crypto::SecretBytes::copyOf(Bytes(32, value)); }

// A phone that reads every stream the host opens to its end and counts the frames.
struct PhoneReader {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;

  static Task<void> readAll(std::shared_ptr<P2PConnection> connection, std::shared_ptr<PhoneReader> reader) {
    for (;;) {
      auto stream = co_await connection->acceptUni();
      if (!stream) co_return;
      auto body = co_await (*stream)->readToEnd(1 << 20);
      if (!body) continue;
      ++reader->frames;
      reader->bytes += body->size();
    }
  }
};

template <class T>
std::optional<T> drive(ManualScheduler& scheduler, Task<T> task) {
  auto slot = std::make_shared<std::optional<T>>();
  std::move(task).start(scheduler, [slot](T value) { slot->emplace(std::move(value)); });
  for (int i = 0; i < 100'000 && !slot->has_value(); ++i) scheduler.advance(0.001);
  return *slot;
}

// Moves virtual time in small steps until the reader has `count` frames.
bool until(ManualScheduler& scheduler, const PhoneReader& reader, std::uint64_t count) {
  for (int i = 0; i < 1'000'000; ++i) {
    scheduler.runUntilIdle();
    if (reader.frames >= count) return true;
    scheduler.advance(0.000'01);
  }
  return false;
}

void BM_CodecAlone(benchmark::State& state) {
  const VideoFrameData frame = frame100k();
  for (auto _ : state) {
    Bytes payload = TavrelBinaryCodec::encodeVideoFrame(frame, std::uint8_t{0x01}, TavrelMessageType::videoFrame);
    benchmark::DoNotOptimize(payload.data());
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CodecAlone)->UseRealTime()->MinTime(1.0);

// Two SimNet endpoints, the phone dialled into the host.
struct SimPair {
  ManualScheduler scheduler;
  std::unique_ptr<SimNet> net = std::make_unique<SimNet>(scheduler, 11);
  std::shared_ptr<P2PConnection> hostSide;
  std::shared_ptr<P2PConnection> phoneSide;
  std::shared_ptr<PhoneReader> reader = std::make_shared<PhoneReader>();

  SimPair() {
    net->setDirectPath(fastPath());
    net->setLinkSettings(bigWindows());
  }
  ~SimPair() {
    if (hostSide) hostSide->close(0, {});
    scheduler.advance(1.0);
    hostSide.reset();
    phoneSide.reset();
    net.reset();
    scheduler.runUntilIdle();
  }
};

// SimNet alone: the phone dialled straight into a bare endpoint, each frame's head and
// picture written on a stream of its own, with no transport around them.
struct BareSender {
  SimPair pair;
  std::shared_ptr<testing::StreamTap> tap = std::make_shared<testing::StreamTap>();
  std::shared_ptr<P2PConnection> tapped;
  std::uint64_t sent = 0;

  bool connect() {
    P2PBindOptions hostOptions{.secretKey = seedOf(0x42), .alpns = {"quolm.tavrel/1"}};
    auto host = drive(pair.scheduler, pair.net->machine("mac")->bind(std::move(hostOptions)))->value();
    P2PBindOptions phoneOptions{.secretKey = seedOf(7), .alpns = {"quolm.tavrel/1"}};
    auto phone = drive(pair.scheduler, pair.net->machine("phone")->bind(std::move(phoneOptions)))->value();
    spawn(pair.scheduler, [](std::shared_ptr<P2PEndpoint> host, SimPair* pair) -> Task<void> {
      auto incoming = co_await host->acceptNext();
      if (!incoming) co_return;
      auto accepting = co_await incoming->accept();
      if (!accepting) co_return;
      auto connection = co_await (*accepting)->connection();
      if (connection) pair->hostSide = *connection;
    }(host, &pair));
    P2PEndpointAddress address = host->address();
    address.relayURL.reset();
    pair.phoneSide = drive(pair.scheduler, phone->connect(address))->value();
    spawn(pair.scheduler, PhoneReader::readAll(pair.phoneSide, pair.reader));
    pair.scheduler.advance(0.1);
    if (!pair.hostSide) return false;
    tapped = std::make_shared<testing::TapConnection>(pair.hostSide, tap);
    return true;
  }

  bool send(const VideoFrameData& frame) {
    Bytes head;
    TavrelBinaryCodec::encodeVideoFrameHead(frame, std::nullopt, std::uint8_t{0x01}, head);
    spawn(pair.scheduler,
          [](std::shared_ptr<P2PConnection> connection, ByteBuffer head, ByteBuffer picture) -> Task<void> {
            auto stream = co_await connection->openUni();
            if (!stream) co_return;
            Task<P2PResult<void>> writingHead = (*stream)->writeAll(std::move(head));
            auto written = co_await std::move(writingHead);
            if (!written) co_return;
            Task<P2PResult<void>> writingPicture = (*stream)->writeAll(std::move(picture));
            written = co_await std::move(writingPicture);
            if (written) (void)(*stream)->finish();
          }(tapped, ByteBuffer(std::move(head)), frame.bufferData));
    return until(pair.scheduler, *pair.reader, ++sent);
  }
};

// The host's transport with one admitted phone whose media route is published.
struct AdapterSender {
  SimPair pair;
  std::shared_ptr<testing::StreamTap> tap = std::make_shared<testing::StreamTap>();
  std::shared_ptr<HostP2PTransport> transport;
  std::optional<HostClientID> client;
  std::uint64_t sent = 0;

  bool connect() {
    pair.net->addRelay(kRelay, fastPath());
    HostP2PTransport::Environment environment;
    environment.queues = &pair.scheduler;
    environment.network = std::make_shared<testing::ConnectionWrappingNetwork>(
        pair.net->machine("mac"), [tap = tap](std::shared_ptr<P2PConnection> connection) {
          return std::shared_ptr<P2PConnection>(std::make_shared<testing::TapConnection>(std::move(connection), tap));
        });
    environment.loadNodeSecret = []() -> std::expected<crypto::SecretBytes, std::string> { return seedOf(0x42); };
    environment.relays = [] { return std::vector<RelayEndpoint>{{kRelay, 7842, std::string(64, 'c')}}; };
    environment.loadBoundSockets = [] { return std::vector<std::string>{}; };
    environment.storeBoundSockets = [](const std::vector<std::string>&) {};
    transport = HostP2PTransport::make(std::move(environment));
    HostP2PTransport::Callbacks callbacks;
    callbacks.allocateClientID = []() -> std::optional<HostClientID> { return HostClientID{Uuid::random()}; };
    callbacks.onClientAdded = [this](HostClientID id) { client = id; };
    transport->setCallbacks(std::move(callbacks));
    transport->start();
    pair.scheduler.advance(0.5);

    P2PBindOptions phoneOptions{.secretKey = seedOf(7), .alpns = {"quolm.tavrel/1"}};
    auto phone = drive(pair.scheduler, pair.net->machine("phone")->bind(std::move(phoneOptions)))->value();
    auto endpoint = transport->queue().sync([&] { return transport->endpoint(); });
    P2PEndpointAddress address = endpoint->address();
    address.relayURL.reset();
    pair.phoneSide = drive(pair.scheduler, phone->connect(address))->value();
    auto control = drive(pair.scheduler, pair.phoneSide->openBi())->value();
    const ByteBuffer hello(TavrelBinaryCodec::encodeWithLengthPrefix(TavrelMessage(msg::Ping{})));
    (void)drive(pair.scheduler, control.send->writeAll(hello));
    pair.scheduler.advance(0.1);
    if (!client) return false;
    transport->publishMediaRoute(*client);
    spawn(pair.scheduler, PhoneReader::readAll(pair.phoneSide, pair.reader));
    pair.scheduler.advance(0.1);
    return true;
  }

  bool send(const VideoFrameData& frame) {
    transport->sendVideo(frame, *client);
    return until(pair.scheduler, *pair.reader, ++sent);
  }

  ~AdapterSender() {
    if (!transport) return;
    transport->stop();
    pair.scheduler.advance(1.0);
    transport.reset();
  }
};

template <class Sender>
void sendFrames(benchmark::State& state, Sender& sender) {
  if (!sender.connect()) {
    state.SkipWithError("the phone did not connect");
    return;
  }
  const VideoFrameData frame = frame100k();
  for (auto _ : state) {
    if (!sender.send(frame)) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
    std::lock_guard guard(sender.tap->lock);
    sender.tap->opened.clear();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SimNetStreamsAlone(benchmark::State& state) {
  BareSender sender;
  sendFrames(state, sender);
}
BENCHMARK(BM_SimNetStreamsAlone)->UseRealTime()->MinTime(1.0);

void BM_ThroughTheAdapter(benchmark::State& state) {
  AdapterSender sender;
  sendFrames(state, sender);
}
BENCHMARK(BM_ThroughTheAdapter)->UseRealTime()->MinTime(1.0);

// Bytes the streams took that do not lie in the picture's own buffer, per frame, less the
// head; the tap's records are drained.
struct CopyCount {
  double bytes = 0;
  std::uint64_t frames = 0;

  void drain(testing::StreamTap& tap, const ByteBuffer& picture) {
    std::lock_guard guard(tap.lock);
    for (const auto& opened : tap.opened) {
      ++frames;
      for (const auto& chunk : opened->writes) {
        const bool inPicture = chunk.data() >= picture.data() && chunk.data() + chunk.size() <= picture.end();
        if (!inPicture) bytes += static_cast<double>(chunk.size());
      }
    }
    tap.opened.clear();
  }
  double copiesPerFrame(std::size_t headBytes, std::size_t pictureBytes) const {
    if (frames == 0) return 0;
    const double perFrame = bytes / static_cast<double>(frames) - static_cast<double>(headBytes);
    return std::max(0.0, perFrame) / static_cast<double>(pictureBytes);
  }
};

// Seconds for `frames` frames, or none when one did not arrive.
template <class Sender>
std::optional<double> timeRound(Sender& sender, const VideoFrameData& frame, int frames) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  for (int i = 0; i < frames; ++i) {
    if (!sender.send(frame)) return std::nullopt;
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_PictureCopiesBesideSimNetAlone(benchmark::State& state) {
  constexpr int kRoundFrames = 200;
  const VideoFrameData frame = frame100k();
  Bytes head;
  TavrelBinaryCodec::encodeVideoFrameHead(frame, std::nullopt, std::uint8_t{0x01}, head);
  BareSender bare;
  AdapterSender adapter;
  if (!bare.connect() || !adapter.connect()) {
    state.SkipWithError("a phone did not connect");
    return;
  }
  CopyCount bareCopies;
  CopyCount adapterCopies;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto b = timeRound(bare, frame, kRoundFrames);
    bareCopies.drain(*bare.tap, frame.bufferData);
    const auto a = timeRound(adapter, frame, kRoundFrames);
    adapterCopies.drain(*adapter.tap, frame.bufferData);
    if (!b || !a) {
      state.SkipWithError("a frame did not arrive");
      return;
    }
    ratios.push_back(*a / *b);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["bare_copies/frame"] = bareCopies.copiesPerFrame(head.size(), kFrameBytes);
  state.counters["adapter_copies/frame"] = adapterCopies.copiesPerFrame(head.size(), kFrameBytes);
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}
BENCHMARK(BM_PictureCopiesBesideSimNetAlone)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
