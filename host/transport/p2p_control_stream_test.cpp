#include "host/transport/p2p_control_stream.h"

#include <gtest/gtest.h>

#include "core/protocol/tavrel_binary_codec.h"
#include "host/transport/p2p_sim_fixture.h"

namespace tavrel {
namespace {

// One client's control stream on its own: a phone dialled over SimNet, the host's side of the
// connection handed to the stream, and an owner that ends the stream whenever it asks, as the
// transport does.
class P2PControlStreamTest : public testing::P2PSimFixture {
 public:
  void SetUp() override {
    auto host = bind(0x42);
    auto phone = bind(1);
    auto accepted = std::make_shared<std::shared_ptr<P2PConnection>>();
    spawn(scheduler, acceptOne(host, accepted));
    P2PEndpointAddress address = host->address();
    address.relayURL.reset();
    phoneConnection = run(phone->connect(address)).value().value();
    scheduler.advance(0.1);
    ASSERT_TRUE(*accepted);
    stream = std::make_shared<P2PControlStream>(
        *queue, scheduler, client, *accepted, phone->id(),
        P2PControlStream::Callbacks{
            .onMessage = [this](const TavrelMessage& message) { messages.push_back(message); },
            .onEndRequested =
                [this](const std::string& reason) {
                  requests.push_back(reason);
                  stream->end();
                  stream->closeConnection(reason);
                },
        });
    queue->sync([this] { stream->begin(); });
  }

  void TearDown() override {
    stream.reset();
    phoneConnection.reset();
    P2PSimFixture::TearDown();
  }

  static Task<void> acceptOne(std::shared_ptr<P2PEndpoint> endpoint,
                              std::shared_ptr<std::shared_ptr<P2PConnection>> out) {
    auto incoming = co_await endpoint->acceptNext();
    if (!incoming) co_return;
    auto accepting = co_await incoming->accept();
    if (!accepting) co_return;
    auto connection = co_await (*accepting)->connection();
    if (connection) *out = *connection;
  }

  P2PStreamPair openControl() {
    auto pair = run(phoneConnection->openBi()).value().value();
    write(pair, TavrelBinaryCodec::encodeWithLengthPrefix(TavrelMessage(msg::Ping{})));
    return pair;
  }

  void write(const P2PStreamPair& pair, Bytes bytes) {
    auto buffer = ByteBuffer(std::move(bytes));
    EXPECT_TRUE(run(pair.send->writeAll(buffer)).value().has_value());
    scheduler.advance(0.1);
  }

  static Bytes framed(Bytes body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    Bytes out{static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
              static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  std::shared_ptr<P2PConnection> phoneConnection;
  const HostClientID client{Uuid::random()};
  std::shared_ptr<P2PControlStream> stream;

  std::vector<std::string> requests;
  std::vector<TavrelMessage> messages;
};

struct EndCase {
  std::string name;
  void (*act)(P2PControlStreamTest& test, const P2PStreamPair& pair);
  std::string reason;
};

class P2PControlStreamEndTest : public P2PControlStreamTest, public ::testing::WithParamInterface<EndCase> {};

// Every way a client can end asks its owner once, with its reason; once ended, the stream's
// timers, readers and later traffic ask nothing more.
TEST_P(P2PControlStreamEndTest, IsAskedForOnceAndNothingAfterIt) {
  const auto pair = openControl();
  ASSERT_EQ(messages.size(), 1u) << "the first ping";
  GetParam().act(*this, pair);
  EXPECT_EQ(requests, std::vector<std::string>{GetParam().reason});
  // Past the heartbeat's limits and the control stream deadline: nothing more is asked.
  scheduler.advance(TavrelP2PConstants::sessionReadyTimeout + TavrelP2PConstants::controlStreamAcceptTimeout + 5);
  queue->sync([this] { stream->stop("late"); });
  scheduler.advance(P2PControlStream::stopClientLimit + 1);
  EXPECT_EQ(requests, std::vector<std::string>{GetParam().reason});
  EXPECT_EQ(queue->sync([this] { return stream->send(TavrelMessage(msg::Ping{})); }), std::nullopt);
  EXPECT_EQ(messages.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, P2PControlStreamEndTest,
                         ::testing::Values(EndCase{"BodyThatDoesNotDecode",
                                                   [](P2PControlStreamTest& test, const P2PStreamPair& pair) {
                                                     Bytes body = TavrelBinaryCodec::encode(
                                                         TavrelMessage(msg::StopStream{"a reason of some length"}));
                                                     body.resize(body.size() - 4);
                                                     test.write(pair, P2PControlStreamTest::framed(body));
                                                   },
                                                   "Protocol error"},
                                           EndCase{"PairingRequest",
                                                   [](P2PControlStreamTest& test, const P2PStreamPair& pair) {
                                                     test.write(pair, TavrelBinaryCodec::encodeWithLengthPrefix(
                                                                          TavrelMessage(msg::PairingHello{})));
                                                   },
                                                   "Pairing request over Remote"},
                                           EndCase{"ControlStreamFinished",
                                                   [](P2PControlStreamTest& test, const P2PStreamPair& pair) {
                                                     (void)pair.send->finish();
                                                     test.scheduler.advance(0.1);
                                                   },
                                                   "Control stream ended"},
                                           EndCase{"PhoneClosed",
                                                   [](P2PControlStreamTest& test, const P2PStreamPair&) {
                                                     test.phoneConnection->close(0, asBytes("phone went away"));
                                                     test.scheduler.advance(0.1);
                                                   },
                                                   "phone went away"}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST_F(P2PControlStreamTest, AClientWithoutAControlStreamIsEndedAtTheDeadlineAndOnlyThen) {
  scheduler.advance(TavrelP2PConstants::controlStreamAcceptTimeout - 0.5);
  EXPECT_TRUE(requests.empty());
  scheduler.advance(1.0);
  EXPECT_EQ(requests, std::vector<std::string>{
                          "no control stream after " +
                          std::to_string(static_cast<int>(TavrelP2PConstants::controlStreamAcceptTimeout)) + "s"});
  // Opened late, after the end: it is not attached.
  auto pair = run(phoneConnection->openBi());
  scheduler.advance(0.5);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace tavrel
