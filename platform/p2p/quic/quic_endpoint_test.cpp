#include "platform/p2p/quic/quic_endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/manual_scheduler.h"
#include "tests/support/pump.h"

namespace tavrel::quic {
namespace {

constexpr const char* kAlpn = "quolm.tavrel/1";

Bytes secret(std::uint8_t fill) { return Bytes(32, fill); }

ByteBuffer text(std::string_view value) { return ByteBuffer::copyOf(asBytes(value)); }
std::string str(const ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

class QuicEndpointTest : public ::testing::Test {
 protected:
  template <class T>
  T get(FirstAnswer<T> answer) {
    std::optional<T> value;
    answer.onSettled(scheduler_, [&](T result) { value.emplace(std::move(result)); });
    EXPECT_TRUE(testing::pumpUntil(scheduler_, [&] { return value.has_value(); })) << "no answer";
    return std::move(*value);
  }

  std::shared_ptr<QuicEndpoint> endpoint(std::uint8_t fill, QuicLimits limits = {}) {
    auto made = QuicEndpoint::bind({secret(fill), {kAlpn}, "127.0.0.1", 0, limits});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    return *made;
  }

  // A connected pair: the client's connection and the host's.
  std::pair<QuicConnection, QuicConnection> connect(QuicEndpoint& client, QuicEndpoint& host) {
    auto dialled = get(client.dial("127.0.0.1", host.port(), host.identifier()));
    EXPECT_TRUE(dialled.has_value()) << (dialled ? "" : dialled.error().message);
    auto accepted = get(host.acceptNext());
    EXPECT_TRUE(accepted.has_value());
    return {*dialled, *accepted};
  }

  ManualScheduler scheduler_;
};

TEST_F(QuicEndpointTest, BothSidesKnowEachOtherByTheProvedKeyAndCarryStreamsAndDatagrams) {
  auto host = endpoint(1);
  auto client = endpoint(2);
  EXPECT_EQ(host->identifier().size(), 64u);
  EXPECT_NE(host->identifier(), client->identifier());
  auto [toHost, toClient] = connect(*client, *host);
  EXPECT_EQ(toHost.remoteIdentifier(), host->identifier());
  EXPECT_EQ(toClient.remoteIdentifier(), client->identifier());
  EXPECT_EQ(str(ByteBuffer::copyOf(toClient.alpn())), kAlpn);

  // A bidirectional stream, answered on its other half.
  auto pair = get(toHost.openBi());
  ASSERT_TRUE(pair.has_value());
  ASSERT_TRUE(get(pair->send.writeAll(text("hello host"))).has_value());
  auto incoming = get(toClient.acceptBi());
  ASSERT_TRUE(incoming.has_value());
  auto hello = get(incoming->recv.readExact(10));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(str(*hello), "hello host");
  ASSERT_TRUE(get(incoming->send.writeAll(text("hi"))).has_value());
  auto reply = get(pair->recv.readExact(2));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(str(*reply), "hi");

  // A unidirectional stream from the host, larger than one packet, read to its end.
  auto uni = get(toClient.openUni());
  ASSERT_TRUE(uni.has_value());
  Bytes big(300000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(get(uni->writeAll(ByteBuffer(Bytes(big)))).has_value());
  ASSERT_TRUE(uni->finish().has_value());
  auto arriving = get(toHost.acceptUni());
  ASSERT_TRUE(arriving.has_value());
  auto body = get(arriving->readToEnd(1 << 20));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->toBytes(), big);

  // Datagrams both ways.
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return toHost.maxDatagramSize().has_value(); }));
  ASSERT_TRUE(toHost.sendDatagram(text("ping")).has_value());
  auto datagram = get(toClient.readDatagram());
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(str(*datagram), "ping");
  EXPECT_EQ(host->counters().at("num_conns_opened"), 1u);
}

}  // namespace
}  // namespace tavrel::quic
