#include "platform/p2p/sim/sim_net.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/p2p/p2p_conformance.h"

namespace tavrel {
namespace {

constexpr char kRelay[] = "https://relay-use.tavrel.invalid/";
constexpr char kOtherRelay[] = "https://relay-euw.tavrel.invalid/";

class SimBed final : public P2PTestBed {
 public:
  explicit SimBed(bool withRelay) : net_(scheduler_, 7), withRelay_(withRelay) {
    net_.addRelay(kRelay, SimPathSettings{.rttSeconds = 0.06});
  }

  Executor& executor() override { return scheduler_; }
  std::shared_ptr<P2PNetwork> machine(const std::string& name) override { return net_.machine(name); }
  P2PRelayMode relayMode() override {
    if (!withRelay_) return P2PRelayMode::disabled();
    P2PRelayMap map;
    (void)map.insert(P2PRelay{kRelay, 7842, std::string(64, 'a')});
    return P2PRelayMode::customMap(map);
  }
  bool runUntil(const std::function<bool()>& done, double timeoutSeconds) override {
    const double deadline = scheduler_.now() + timeoutSeconds;
    scheduler_.runUntilIdle();
    while (!done() && scheduler_.now() < deadline) scheduler_.advance(0.005);
    return done();
  }

 private:
  ManualScheduler scheduler_;
  SimNet net_;
  bool withRelay_;
};

INSTANTIATE_TEST_SUITE_P(SimNet, P2PConformance,
                         testing::Values(P2PConformanceParam{"Relayed", [] { return std::make_unique<SimBed>(true); }},
                                         P2PConformanceParam{"DirectOnly", [] { return std::make_unique<SimBed>(false); }}),
                         [](const testing::TestParamInfo<P2PConformanceParam>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// What only a simulated network can show: loss, relays that come and go, windows.

crypto::SecretBytes secretOf(std::uint8_t seed) { return crypto::SecretBytes::copyOf(Bytes(32, seed)); }

ByteBuffer patterned(std::size_t size, std::uint8_t salt) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + salt) & 0xFF);
  return ByteBuffer(std::move(bytes));
}

P2PRelayMode relays(std::vector<std::string> urls) {
  P2PRelayMap map;
  for (const auto& url : urls) (void)map.insert(P2PRelay{url, 7842, std::string(64, 'a')});
  return P2PRelayMode::customMap(map);
}

Task<P2PResult<std::shared_ptr<P2PConnection>>> admitNext(std::shared_ptr<P2PEndpoint> endpoint) {
  auto incoming = co_await endpoint->acceptNext();
  if (!incoming) co_return std::unexpected(P2PError::of(P2PErrorKind::endpointClosed));
  auto accepting = co_await incoming->accept();
  if (!accepting) co_return std::unexpected(accepting.error());
  co_return co_await (*accepting)->connection();
}

Task<P2PResult<ByteBuffer>> readNextUni(std::shared_ptr<P2PConnection> connection, std::size_t limit) {
  auto stream = co_await connection->acceptUni();
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await (*stream)->readToEnd(limit);
}

Task<P2PResult<void>> writeAndFinish(std::shared_ptr<P2PSendStream> stream, ByteBuffer bytes) {
  auto written = co_await stream->writeAll(std::move(bytes));
  if (!written) co_return written;
  co_return stream->finish();
}

class SimNetTest : public testing::Test {
 protected:
  template <class T>
  struct Pending {
    std::shared_ptr<std::optional<T>> slot = std::make_shared<std::optional<T>>();
    TaskHandle handle;
    bool ready() const { return slot->has_value(); }
  };

  template <class T>
  Pending<T> start(Task<T> task) {
    Pending<T> pending;
    pending.handle = std::move(task).start(scheduler, [slot = pending.slot](T value) { slot->emplace(std::move(value)); });
    scheduler.runUntilIdle();
    return pending;
  }

  // Advances virtual time until the task ended or `seconds` passed.
  template <class T>
  std::optional<T> finish(Pending<T>& pending, double seconds = 30.0) {
    const double deadline = scheduler.now() + seconds;
    while (!pending.ready() && scheduler.now() < deadline) scheduler.advance(0.005);
    return *pending.slot;
  }

  template <class T>
  std::optional<T> run(Task<T> task, double seconds = 30.0) {
    auto pending = start(std::move(task));
    return finish(pending, seconds);
  }
  std::optional<bool> run(Task<void> task, double seconds = 30.0) { return run(ended(std::move(task)), seconds); }
  static Task<bool> ended(Task<void> task) {
    co_await std::move(task);
    co_return true;
  }

  std::shared_ptr<P2PEndpoint> bind(const std::string& machine, std::uint8_t seed, P2PRelayMode mode = {},
                                    std::shared_ptr<const P2PPreset> preset = nullptr) {
    P2PBindOptions options;
    options.secretKey = secretOf(seed);
    options.alpns = {"quolm.tavrel/1"};
    options.relayMode = std::move(mode);
    options.preset = std::move(preset);
    auto result = run(net->machine(machine)->bind(std::move(options)));
    if (!result || !result->has_value()) return nullptr;
    return **result;
  }

  struct Pair {
    std::shared_ptr<P2PEndpoint> hostEndpoint;
    std::shared_ptr<P2PEndpoint> phoneEndpoint;
    std::shared_ptr<P2PConnection> host;
    std::shared_ptr<P2PConnection> phone;
  };

  // The phone dials the host at `address` (the host's own address when none).
  Pair connect(P2PRelayMode mode = {}, std::optional<P2PEndpointAddress> address = std::nullopt) {
    Pair pair;
    pair.hostEndpoint = bind("host", 1, mode);
    pair.phoneEndpoint = bind("phone", 2, mode);
    if (mode.custom) run(pair.hostEndpoint->online());
    auto admitted = start(admitNext(pair.hostEndpoint));
    auto dialled = run(pair.phoneEndpoint->connect(address.value_or(pair.hostEndpoint->address())));
    auto accepted = finish(admitted);
    if (dialled && dialled->has_value()) pair.phone = **dialled;
    if (accepted && accepted->has_value()) pair.host = **accepted;
    return pair;
  }

  static std::optional<P2PPathInfo> selectedPath(const std::vector<P2PPathInfo>& paths) {
    for (const auto& path : paths) {
      if (path.isSelected) return path;
    }
    return std::nullopt;
  }

  ManualScheduler scheduler;
  std::unique_ptr<SimNet> net = std::make_unique<SimNet>(scheduler, 11);
};

TEST_F(SimNetTest, HigherPriorityIsServedFirstAndEqualOnesInOrderUnderASmallWindow) {
  SimLinkSettings settings;
  settings.initialCwnd = 4000;
  settings.maxCwnd = 4000;
  net->setLinkSettings(settings);
  auto pair = connect();
  ASSERT_TRUE(pair.host && pair.phone);

  // Queued in this order, with these priorities; 40 kB each, ten windows' worth.
  const std::vector<std::pair<std::string, std::int32_t>> streams = {
      {"video-old", -2}, {"file", INT32_MIN}, {"video-new", -1}, {"control", INT32_MAX}, {"video-newer", -1}};
  auto finished = std::make_shared<std::vector<std::string>>();
  std::vector<TaskHandle> readers;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto opened = run(pair.phone->openUni());
    ASSERT_TRUE(opened && opened->has_value());
    auto stream = **opened;
    ASSERT_TRUE(stream->setPriority(streams[i].second).has_value());
    spawn(scheduler, writeAndFinish(stream, patterned(40'000, static_cast<std::uint8_t>(i))));
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    spawn(scheduler, [](std::shared_ptr<P2PConnection> connection, std::shared_ptr<std::vector<std::string>> done,
                        std::vector<std::pair<std::string, std::int32_t>> names) -> Task<void> {
      auto stream = co_await connection->acceptUni();
      if (!stream) co_return;
      const std::uint64_t index = (*stream)->id() >> 2;
      auto bytes = co_await (*stream)->readToEnd(1 << 20);
      if (bytes && bytes->size() == 40'000) done->push_back(names[index].first);
    }(pair.host, finished, streams));
  }
  for (int i = 0; i < 2000 && finished->size() < streams.size(); ++i) scheduler.advance(0.01);
  const std::vector<std::string> expected = {"control", "video-new", "video-newer", "video-old", "file"};
  EXPECT_EQ(*finished, expected);
}

TEST_F(SimNetTest, OnlineWaitsAgainAfterTheRelayIsLostAndAnswersWhenItReturns) {
  net->addRelay(kRelay, SimPathSettings{.rttSeconds = 0.05});
  net->addRelay(kOtherRelay, SimPathSettings{.rttSeconds = 0.08});
  auto endpoint = bind("host", 1, relays({kRelay, kOtherRelay}));
  ASSERT_TRUE(endpoint);
  ASSERT_TRUE(run(endpoint->online()).value().has_value());
  EXPECT_EQ(endpoint->address().relayURL, std::optional<std::string>(kRelay));

  // Both relays gone: online() is not latched, it waits.
  net->setRelayUp(kRelay, false);
  net->setRelayUp(kOtherRelay, false);
  auto waiting = start(endpoint->online());
  scheduler.advance(60.0);
  EXPECT_FALSE(waiting.ready());

  // The second relay of the map returns first and becomes home.
  net->setRelayUp(kOtherRelay, true);
  const auto answered = finish(waiting, 1.0);
  ASSERT_TRUE(answered && answered->has_value());
  EXPECT_EQ(endpoint->address().relayURL, std::optional<std::string>(kOtherRelay));

  // An endpoint whose map names no relay of the net never comes online; closing ends the wait.
  auto lonely = bind("other", 3, relays({"https://nowhere.invalid/"}));
  auto never = start(lonely->online());
  scheduler.advance(60.0);
  EXPECT_FALSE(never.ready());
  run(lonely->close());
  const auto closed = finish(never, 1.0);
  ASSERT_TRUE(closed && !closed->has_value());
  EXPECT_EQ(closed->error().kind, P2PErrorKind::endpointClosed);
}

TEST_F(SimNetTest, LossShowsInTheTotalsAndThePathCountersAndTheBytesStillArrive) {
  const auto transfer = [this] {
    net->setDirectPath(SimPathSettings{.rttSeconds = 0.03, .loss = 0.1});
    auto pair = connect();
    EXPECT_TRUE(pair.host && pair.phone);
    const ByteBuffer payload = patterned(600'000, 5);
    auto received = start(readNextUni(pair.host, 1 << 20));
    auto opened = run(pair.phone->openUni());
    EXPECT_TRUE(opened && opened->has_value());
    EXPECT_TRUE(run(writeAndFinish(**opened, payload)).value().has_value());
    const auto bytes = finish(received, 120.0);
    EXPECT_TRUE(bytes && bytes->has_value() && **bytes == payload);
    return std::pair(pair.phone->totals(), pair.phone->paths());
  };
  const auto [totals, paths] = transfer();
  ASSERT_EQ(paths.size(), 1u);
  const P2PPathStats& stats = paths[0].stats;
  EXPECT_GT(totals.lostPackets, 0);
  EXPECT_EQ(static_cast<std::uint64_t>(totals.lostPackets), stats.lostPackets);
  EXPECT_EQ(static_cast<std::uint64_t>(totals.udpTx), stats.txDatagrams);
  const double rate = static_cast<double>(totals.lostPackets) / static_cast<double>(stats.txDatagrams);
  EXPECT_GT(rate, 0.05);
  EXPECT_LT(rate, 0.15);
  EXPECT_GT(stats.lostBytes, 0u);
  EXPECT_GT(stats.congestionEvents, 0u);
  EXPECT_EQ(stats.rttMs, 30u);

  // The same seed loses the same packets.
  net = std::make_unique<SimNet>(scheduler, 11);
  EXPECT_EQ(transfer().first, totals);
}

TEST_F(SimNetTest, ASlowReaderBacksUpTheWriter) {
  SimLinkSettings settings;
  settings.streamWindow = 64 << 10;
  settings.sendBuffer = 16 << 10;
  net->setLinkSettings(settings);
  auto pair = connect();
  ASSERT_TRUE(pair.host && pair.phone);
  auto opened = run(pair.phone->openUni());
  ASSERT_TRUE(opened && opened->has_value());
  auto stream = **opened;
  const ByteBuffer payload = patterned(1'000'000, 3);
  auto writing = start(stream->writeAll(payload));

  // Nobody reads: the window fills, and the write cannot hand its bytes over.
  scheduler.advance(10.0);
  EXPECT_FALSE(writing.ready());
  EXPECT_TRUE(stream->hasPendingData());
  const auto path = selectedPath(pair.phone->paths());
  ASSERT_TRUE(path);
  EXPECT_LT(path->stats.txBytes, 100'000u) << "no more than the window went out";

  // The reader starts: the writer finishes.
  auto reading = start(readNextUni(pair.host, 1 << 20));
  const auto written = finish(writing, 30.0);
  ASSERT_TRUE(written && written->has_value());
  ASSERT_TRUE(stream->finish().has_value());
  const auto bytes = finish(reading, 30.0);
  ASSERT_TRUE(bytes && bytes->has_value());
  EXPECT_EQ(**bytes, payload);
}

TEST_F(SimNetTest, ARelayedConnectionGoesDirectFallsBackAndTimesOutWithoutAnyPath) {
  net->addRelay(kRelay, SimPathSettings{.rttSeconds = 0.08});
  auto hostEndpoint = bind("host", 1, relays({kRelay}));
  ASSERT_TRUE(run(hostEndpoint->online()).value().has_value());
  // Dialled by relay only, as a ticket published before any direct address would be.
  P2PEndpointAddress byRelay{hostEndpoint->id(), kRelay, {}};
  auto phoneEndpoint = bind("phone", 2, relays({kRelay}));
  auto admitted = start(admitNext(hostEndpoint));
  auto dialled = run(phoneEndpoint->connect(byRelay));
  ASSERT_TRUE(dialled && dialled->has_value());
  auto phone = **dialled;
  auto host = finish(admitted).value().value();

  const auto first = selectedPath(phone->paths());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isRelay);
  EXPECT_EQ(first->remoteAddress, kRelay);
  scheduler.advance(1.0);
  const auto direct = selectedPath(phone->paths());
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->isIP);
  EXPECT_EQ(direct->remoteAddress, hostEndpoint->address().directAddresses.front());
  EXPECT_EQ(hostEndpoint->counters().at("num_conns_direct").value, 1u);

  net->setDirectPath(SimPathSettings{.up = false});
  const auto back = selectedPath(phone->paths());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isRelay);
  EXPECT_EQ(phoneEndpoint->counters().at("num_direct_lost").value, 1u);
  EXPECT_EQ(hostEndpoint->counters().at("num_direct_lost").value, 0u);
  EXPECT_EQ(phoneEndpoint->counters().at("num_conns_direct").value, 1u);

  // Without any path both ends give up after the idle timeout.
  auto hostClosed = start(host->closed());
  net->setRelayUp(kRelay, false);
  EXPECT_EQ(selectedPath(phone->paths()), std::nullopt);
  scheduler.advance(29.0);
  EXPECT_FALSE(hostClosed.ready());
  scheduler.advance(1.5);
  ASSERT_TRUE(hostClosed.ready());
  EXPECT_EQ((*hostClosed.slot)->value().kind, P2PCloseReason::Kind::timedOut);
  EXPECT_EQ(phone->closeReason().value().kind, P2PCloseReason::Kind::timedOut);
}

TEST_F(SimNetTest, BindTakesAskedPortsAndFailsWhenOneIsHeld) {
  class AskFor final : public P2PPreset {
   public:
    explicit AskFor(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
    void apply(P2PEndpointBuilder& builder) const override {
      basePreset()->apply(builder);
      for (const auto& address : addresses_) refused.push_back(!builder.bindAddress(address).has_value());
    }
    mutable std::vector<bool> refused;

   private:
    std::vector<std::string> addresses_;
  };

  auto preset = std::make_shared<AskFor>(std::vector<std::string>{"0.0.0.0:4433", "bogus", "[::]:4434", "0.0.0.0:5000"});
  auto endpoint = bind("host", 1, {}, preset);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(preset->refused, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(endpoint->boundSockets(), (std::vector<std::string>{"0.0.0.0:4433", "[::]:4434"}));
  EXPECT_EQ(endpoint->address().directAddresses, (std::vector<std::string>{"10.77.0.1:4433", "[fd77::1]:4434"}));

  // While it lives the port is taken; another program holding one fails the bind.
  EXPECT_EQ(bind("host", 1, {}, std::make_shared<AskFor>(std::vector<std::string>{"0.0.0.0:4433"})), nullptr);
  run(endpoint->close());
  net->holdSocket("host", "[::]:4434");
  P2PBindOptions options;
  options.secretKey = secretOf(1);
  options.alpns = {"quolm.tavrel/1"};
  options.preset = preset;
  const auto held = run(net->machine("host")->bind(std::move(options)));
  ASSERT_TRUE(held && !held->has_value());
  EXPECT_EQ(held->error().kind, P2PErrorKind::bindFailed);
  EXPECT_NE(held->error().description().find("[::]:4434"), std::string::npos);

  // Fresh ports otherwise, never 0 and never a held one.
  net->holdSocket("host", "0.0.0.0:49152");
  auto fresh = bind("host", 1);
  ASSERT_TRUE(fresh);
  for (const auto& socket : fresh->boundSockets()) {
    EXPECT_NE(socket, "0.0.0.0:49152");
    EXPECT_FALSE(socket.ends_with(":0"));
  }
}

TEST_F(SimNetTest, OpeningWaitsForStreamCreditAndGetsItWhenThePeerFinishesOne) {
  SimLinkSettings settings;
  settings.maxStreams = 2;
  net->setLinkSettings(settings);
  auto pair = connect();
  ASSERT_TRUE(pair.host && pair.phone);
  std::vector<std::shared_ptr<P2PSendStream>> streams;
  for (int i = 0; i < 2; ++i) {
    auto opened = run(pair.phone->openUni());
    ASSERT_TRUE(opened && opened->has_value());
    streams.push_back(**opened);
    ASSERT_TRUE(run(writeAndFinish(streams.back(), patterned(10, 1))).value().has_value());
  }
  auto third = start(pair.phone->openUni());
  scheduler.advance(5.0);
  EXPECT_FALSE(third.ready());
  ASSERT_TRUE(run(readNextUni(pair.host, 100)).value().has_value());
  const auto opened = finish(third, 1.0);
  ASSERT_TRUE(opened && opened->has_value());
}

TEST_F(SimNetTest, DatagramsFollowThePathSizeAndTheSendBuffer) {
  net->setDirectPath(SimPathSettings{.mtu = 1000});
  auto pair = connect();
  ASSERT_TRUE(pair.host && pair.phone);
  EXPECT_EQ(pair.phone->maxDatagramSize(), std::optional<std::size_t>(920));
  EXPECT_EQ(pair.phone->sendDatagram(patterned(921, 0)).error().kind, P2PErrorKind::datagramTooLarge);

  // The buffer holds what the path has not taken yet.
  EXPECT_EQ(pair.phone->datagramSendBufferSpace(), 1'048'576u);
  std::size_t accepted = 0;
  while (pair.phone->sendDatagram(patterned(900, 1)).has_value()) ++accepted;
  EXPECT_GE(accepted, 1'048'576u / 900);
  EXPECT_LT(pair.phone->datagramSendBufferSpace(), 900u);
  EXPECT_EQ(pair.phone->sendDatagram(patterned(900, 1)).error().kind, P2PErrorKind::datagramBufferFull);
  scheduler.advance(5.0);
  EXPECT_EQ(pair.phone->datagramSendBufferSpace(), 1'048'576u);
}

}  // namespace
}  // namespace tavrel
