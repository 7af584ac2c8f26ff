// Peer-to-peer video: 100 kB frames through HostP2PTransport::sendVideo to a phone that reads
// each frame's stream to its end, on SimNet with no delay and bandwidth without a practical
// limit, all on one ManualScheduler thread. Beside it, the same frames encoded by the codec
// alone, and the same encoded payloads carried by SimNet alone (a stream each, opened,
// written, finished and read, with no transport around them). Through the adapter minus the
// two others is what the adapter itself adds: the route queue hop, the ticket bookkeeping,
// the chained open and the write and acknowledgement tasks.
//
// BM_PictureCopiesBesideSimNetAlone runs both in one process, in alternating rounds, and
// counts the picture bytes that reach the host's streams from anywhere but the picture's own
// buffer: "copies/frame" is those bytes over the picture's size (0 when the picture goes out
// uncopied), "ratio" the adapter's time per frame over SimNet alone writing the head and the
// picture itself.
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

// Picture bytes the sender's streams took from the picture's own buffer, against all it wrote.
struct WriteCount {
  ByteBuffer picture;
  std::uint64_t written = 0;
  std::uint64_t fromPicture = 0;

  void note(const ByteBuffer& bytes) {
    written += bytes.size();
    const auto* start = picture.data();
    if (bytes.data() >= start && bytes.data() + bytes.size() <= start + picture.size()) fromPicture += bytes.size();
  }
};

class CountingSendStream final : public P2PSendStream {
 public:
  CountingSendStream(std::shared_ptr<P2PSendStream> inner, std::shared_ptr<WriteCount> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  std::uint64_t id() const override { return inner_->id(); }
  Task<P2PResult<void>> writeAll(ByteBuffer bytes) override {
    count_->note(bytes);
    return inner_->writeAll(std::move(bytes));
  }
  P2PResult<void> setPriority(std::int32_t priority) override { return inner_->setPriority(priority); }
  P2PResult<void> finish() override { return inner_->finish(); }
  P2PResult<void> reset(std::uint64_t code) override { return inner_->reset(code); }
  Task<P2PResult<std::optional<std::uint64_t>>> stopped() override { return inner_->stopped(); }
  bool hasPendingData() const override { return inner_->hasPendingData(); }

 private:
  std::shared_ptr<P2PSendStream> inner_;
  std::shared_ptr<WriteCount> count_;
};

class CountingConnection final : public P2PConnection {
 public:
  CountingConnection(std::shared_ptr<P2PConnection> inner, std::shared_ptr<WriteCount> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  const std::string& remoteID() const override { return inner_->remoteID(); }
  const Bytes& alpn() const override { return inner_->alpn(); }
  void close(std::uint64_t code, ByteView reason) override { inner_->close(code, reason); }
  Task<std::optional<P2PCloseReason>> closed() override { return inner_->closed(); }
  std::optional<P2PCloseReason> closeReason() const override { return inner_->closeReason(); }
  Task<P2PResult<P2PStreamPair>> acceptBi() override { return inner_->acceptBi(); }
  Task<P2PResult<std::shared_ptr<P2PRecvStream>>> acceptUni() override { return inner_->acceptUni(); }
  Task<P2PResult<P2PStreamPair>> openBi() override { return inner_->openBi(); }
  Task<P2PResult<std::shared_ptr<P2PSendStream>>> openUni() override { return open(inner_, count_); }
  Task<P2PResult<ByteBuffer>> readDatagram() override { return inner_->readDatagram(); }
  P2PResult<void> sendDatagram(ByteBuffer datagram) override { return inner_->sendDatagram(std::move(datagram)); }
  std::optional<std::size_t> maxDatagramSize() const override { return inner_->maxDatagramSize(); }
  std::size_t datagramSendBufferSpace() const override { return inner_->datagramSendBufferSpace(); }
  P2PConnectionTotals totals() const override { return inner_->totals(); }
  std::vector<P2PPathInfo> paths() const override { return inner_->paths(); }

 private:
  static Task<P2PResult<std::shared_ptr<P2PSendStream>>> open(std::shared_ptr<P2PConnection> inner,
                                                              std::shared_ptr<WriteCount> count) {
    auto made = co_await inner->openUni();
    if (!made) co_return made;
    co_return std::make_shared<CountingSendStream>(*made, count);
  }
  std::shared_ptr<P2PConnection> inner_;
  std::shared_ptr<WriteCount> count_;
};

// SimNet alone: the phone dialled straight into a bare endpoint, each frame's head and
// picture written by hand on a stream of its own.
struct BareSender {
  SimPair pair;
  std::shared_ptr<WriteCount> count = std::make_shared<WriteCount>();
  std::shared_ptr<P2PConnection> counted;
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
    counted = std::make_shared<CountingConnection>(pair.hostSide, count);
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
          }(counted, ByteBuffer(std::move(head)), frame.bufferData));
    return until(pair.scheduler, *pair.reader, ++sent);
  }
};

// The host's transport with one admitted phone whose media route is published.
struct AdapterSender {
  SimPair pair;
  std::shared_ptr<WriteCount> count = std::make_shared<WriteCount>();
  std::shared_ptr<HostP2PTransport> transport;
  std::optional<HostClientID> client;
  std::uint64_t sent = 0;

  bool connect() {
    pair.net->addRelay(kRelay, fastPath());
    HostP2PTransport::Environment environment;
    environment.queues = &pair.scheduler;
    environment.network = std::make_shared<testing::ConnectionWrappingNetwork>(
        pair.net->machine("mac"), [count = count](std::shared_ptr<P2PConnection> connection) {
          return std::shared_ptr<P2PConnection>(std::make_shared<CountingConnection>(std::move(connection), count));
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

double copiesPerFrame(const WriteCount& count, std::uint64_t frames, std::size_t pictureBytes, std::size_t headBytes) {
  if (frames == 0) return 0;
  const double notFromPicture = static_cast<double>(count.written - count.fromPicture) / static_cast<double>(frames);
  return std::max(0.0, notFromPicture - static_cast<double>(headBytes)) / static_cast<double>(pictureBytes);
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
  bare.count->picture = frame.bufferData;
  adapter.count->picture = frame.bufferData;
  const auto bareStart = *bare.count;
  const auto adapterStart = *adapter.count;
  const std::uint64_t bareSentBefore = bare.sent;
  const std::uint64_t adapterSentBefore = adapter.sent;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto b = timeRound(bare, frame, kRoundFrames);
    const auto a = timeRound(adapter, frame, kRoundFrames);
    if (!b || !a) {
      state.SkipWithError("a frame did not arrive");
      return;
    }
    ratios.push_back(*a / *b);
  }
  std::sort(ratios.begin(), ratios.end());
  auto since = [](const WriteCount& now, const WriteCount& start) {
    WriteCount delta;
    delta.written = now.written - start.written;
    delta.fromPicture = now.fromPicture - start.fromPicture;
    return delta;
  };
  state.counters["bare_copies/frame"] =
      copiesPerFrame(since(*bare.count, bareStart), bare.sent - bareSentBefore, kFrameBytes, head.size());
  state.counters["adapter_copies/frame"] =
      copiesPerFrame(since(*adapter.count, adapterStart), adapter.sent - adapterSentBefore, kFrameBytes, head.size());
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}
BENCHMARK(BM_PictureCopiesBesideSimNetAlone)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
