#include "tools/tavrel-client/p2p_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/manual_scheduler.h"
#include "base/run_on_scheduler.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "platform/p2p/sim/sim_net.h"

namespace tavrel {
namespace {

// The client against a bare host endpoint on SimNet whose control stream the test drives
// byte by byte.
class P2PClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    P2PBindOptions options;
    options.secretKey = crypto::SecretBytes::copyOf(Bytes(32, 0x42));
    options.alpns = {"quolm.tavrel/1"};
    host = run(net->machine("mac")->bind(std::move(options))).value().value();
    client = P2PClient::make(scheduler, net->machine("phone"), crypto::SecretBytes::copyOf(Bytes(32, 7)));
    client->setCallbacks({
        .onReady = [this] { ready = true; },
        .onMessage = [this](const TavrelMessage& message,
                            P2PClient::Carriage carriage) { heard.emplace_back(message, carriage); },
        .onClosed = [this](const std::string& reason) { closed = reason; },
    });
    ClientCapabilities caps;
    caps.deviceName = "sim phone";
    client->setCapabilities(caps);
  }

  void TearDown() override {
    client.reset();
    if (host) (void)run(host->close());
    host.reset();
    net.reset();
    scheduler.runUntilIdle();
  }

  template <class T>
  std::optional<T> run(Task<T> task, double seconds = 10.0) {
    return runOnScheduler(scheduler, std::move(task), seconds);
  }
  std::optional<bool> run(Task<void> task) { return run(ended(std::move(task))); }
  static Task<bool> ended(Task<void> task) {
    co_await std::move(task);
    co_return true;
  }

  static Task<std::shared_ptr<P2PConnection>> acceptOne(std::shared_ptr<P2PEndpoint> endpoint) {
    auto incoming = co_await endpoint->acceptNext();
    if (!incoming) co_return nullptr;
    auto accepting = co_await incoming->accept();
    if (!accepting) co_return nullptr;
    auto connection = co_await (*accepting)->connection();
    co_return connection ? *connection : nullptr;
  }

  // Dials the host with the client and takes its control stream and first message.
  void connectClient() {
    P2PEndpointAddress address = host->address();
    address.relayURL.reset();
    auto accepting = std::make_shared<std::optional<std::shared_ptr<P2PConnection>>>();
    acceptOne(host).start(scheduler, [accepting](std::shared_ptr<P2PConnection> c) { *accepting = c; });
    client->connect(P2PTicket::make(address).value());
    ASSERT_TRUE(run(waitFor([accepting] { return accepting->has_value(); })));
    connection = **accepting;
    ASSERT_TRUE(connection);
    control = run(connection->acceptBi()).value().value();
    const auto caps = readMessage();
    ASSERT_TRUE(caps && caps->is<msg::ClientCaps>());
    EXPECT_EQ(caps->getIf<msg::ClientCaps>()->caps.deviceName, "sim phone");
    EXPECT_EQ(caps->getIf<msg::ClientCaps>()->caps.p2pEndpointID, connection->remoteID());
    EXPECT_TRUE(ready);
  }

  template <class F>
  Task<bool> waitFor(F done) {
    while (!done()) co_await sleep(0.005);
    co_return true;
  }

  std::optional<TavrelMessage> readMessage() {
    auto header = run(control.recv->readExact(4)).value();
    if (!header) return std::nullopt;
    const std::uint32_t length = (*header)[0] | (*header)[1] << 8 | (*header)[2] << 16 | (*header)[3] << 24;
    auto body = run(control.recv->readExact(length)).value();
    if (!body) return std::nullopt;
    auto decoded = TavrelBinaryCodec::decode(*body);
    if (!decoded) return std::nullopt;
    return *decoded;
  }

  void write(Bytes bytes) { ASSERT_TRUE(run(control.send->writeAll(ByteBuffer(std::move(bytes)))).value().has_value()); }

  ManualScheduler scheduler;
  std::unique_ptr<SimNet> net = std::make_unique<SimNet>(scheduler, 9);
  std::shared_ptr<P2PEndpoint> host;
  std::shared_ptr<P2PClient> client;
  std::shared_ptr<P2PConnection> connection;
  P2PStreamPair control;
  bool ready = false;
  std::vector<std::pair<TavrelMessage, P2PClient::Carriage>> heard;
  std::optional<std::string> closed;
};

// The heartbeat is answered on the control stream; an opcode the client does not know is
// passed over; the host's streams and datagrams are read behind their kind byte.
TEST_F(P2PClientTest, AnswersPingsSkipsUnknownOpcodesAndReadsStreamsAndDatagrams) {
  connectClient();
  write(Bytes{1, 0, 0, 0, 0xee});
  write(TavrelBinaryCodec::encodeWithLengthPrefix(msg::Ping{}));
  const auto answer = readMessage();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is<msg::Pong>());

  auto stream = run(connection->openUni()).value().value();
  Bytes payload{0x25};
  const Bytes body = TavrelBinaryCodec::encode(msg::ClipboardText{"from the mac"});
  payload.insert(payload.end(), body.begin(), body.end());
  ASSERT_TRUE(run(stream->writeAll(ByteBuffer(Bytes(payload)))).value().has_value());
  ASSERT_TRUE(stream->finish().has_value());
  const Bytes audio = TavrelBinaryCodec::encode(msg::AudioBundle{AudioBundle{.sequence = 5, .packets = {Bytes(20, 1)}}});
  Bytes datagram(1 + audio.size(), 0x42);
  std::copy(audio.begin(), audio.end(), datagram.begin() + 1);
  ASSERT_TRUE(connection->sendDatagram(ByteBuffer(std::move(datagram))).has_value());
  scheduler.advance(0.5);

  ASSERT_EQ(heard.size(), 3u);
  EXPECT_TRUE(heard[0].first.is<msg::Ping>());
  EXPECT_EQ(heard[0].second, P2PClient::Carriage::control);
  std::vector<P2PClient::Carriage> rest = {heard[1].second, heard[2].second};
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<P2PClient::Carriage>{P2PClient::Carriage::stream, P2PClient::Carriage::datagram}));
  EXPECT_FALSE(closed);
}

// Lengths outside 1...16,777,216 end the connection with a framing error; the largest one is
// read whole.
TEST_F(P2PClientTest, RefusesFramesOutsideTheLengthRange) {
  connectClient();
  Bytes largest = {0, 0, 0, 1};
  largest.resize(4 + 16'777'216, 0xee);
  write(std::move(largest));
  scheduler.advance(5.0);
  EXPECT_FALSE(closed);
  write(Bytes{1, 0, 0, 1});
  scheduler.advance(1.0);
  EXPECT_EQ(closed, std::optional<std::string>("Framing error: a frame of 16777217 bytes"));
}

TEST_F(P2PClientTest, ReportsAClosedConnectionWithTheHostsReason) {
  connectClient();
  connection->close(1, asBytes(std::string_view("Computer busy (max clients)")));
  scheduler.advance(1.0);
  EXPECT_EQ(closed, std::optional<std::string>("Closed by host: Computer busy (max clients)"));
}

}  // namespace
}  // namespace tavrel
