// Peer-to-peer video: 100 kB frames through HostP2PTransport::sendVideo to a phone that reads
// each frame's stream to its end, on SimNet with no delay and bandwidth without a practical
// limit, all on one ManualScheduler thread. Beside it, the same frames encoded by the codec
// alone, and the same encoded payloads carried by SimNet alone (a stream each, opened,
// written, finished and read, with no transport around them). Through the adapter minus the
// two others is what the adapter itself adds: the route queue hop, the ticket bookkeeping,
// the chained open and the write and acknowledgement tasks.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "base/manual_scheduler.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "host/transport/host_p2p_transport.h"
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

void BM_SimNetStreamsAlone(benchmark::State& state) {
  SimPair pair;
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

  const ByteBuffer payload(TavrelBinaryCodec::encodeVideoFrame(frame100k(), std::uint8_t{0x01},
                                                                TavrelMessageType::videoFrame));
  std::uint64_t sent = 0;
  for (auto _ : state) {
    spawn(pair.scheduler, [](std::shared_ptr<P2PConnection> connection, ByteBuffer payload) -> Task<void> {
      auto stream = co_await connection->openUni();
      if (!stream) co_return;
      Task<P2PResult<void>> writing = (*stream)->writeAll(payload);
      auto written = co_await std::move(writing);
      if (written) (void)(*stream)->finish();
    }(pair.hostSide, payload));
    if (!until(pair.scheduler, *pair.reader, ++sent)) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimNetStreamsAlone)->UseRealTime()->MinTime(1.0);

void BM_ThroughTheAdapter(benchmark::State& state) {
  SimPair pair;
  pair.net->addRelay(kRelay, fastPath());
  HostP2PTransport::Environment environment;
  environment.queues = &pair.scheduler;
  environment.network = pair.net->machine("mac");
  environment.loadNodeSecret = []() -> std::expected<crypto::SecretBytes, std::string> { return seedOf(0x42); };
  environment.relays = [] { return std::vector<RelayEndpoint>{{kRelay, 7842, std::string(64, 'c')}}; };
  environment.loadBoundSockets = [] { return std::vector<std::string>{}; };
  environment.storeBoundSockets = [](const std::vector<std::string>&) {};
  auto transport = HostP2PTransport::make(std::move(environment));
  std::optional<HostClientID> client;
  HostP2PTransport::Callbacks callbacks;
  callbacks.allocateClientID = []() -> std::optional<HostClientID> { return HostClientID{Uuid::random()}; };
  callbacks.onClientAdded = [&](HostClientID id) { client = id; };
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
  if (!client) {
    state.SkipWithError("the phone was not admitted");
    return;
  }
  transport->publishMediaRoute(*client);
  spawn(pair.scheduler, PhoneReader::readAll(pair.phoneSide, pair.reader));
  pair.scheduler.advance(0.1);

  const VideoFrameData frame = frame100k();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    transport->sendVideo(frame, *client);
    if (!until(pair.scheduler, *pair.reader, ++sent)) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  transport->stop();
  pair.scheduler.advance(1.0);
  transport.reset();
}
BENCHMARK(BM_ThroughTheAdapter)->UseRealTime()->MinTime(1.0);

}  // namespace
