#include "platform/p2p/quic/quic_endpoint.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_scheduler.h"
#include "tests/support/missing_part.h"
#include "tests/support/network_namespace.h"
#include "tests/support/pump.h"

namespace tavrel::quic {
namespace {

constexpr const char* kAlpn = "quolm.tavrel/1";

Bytes secret(std::uint8_t fill) { return Bytes(32, fill); }

ByteBuffer text(std::string_view value) { return ByteBuffer::copyOf(asBytes(value)); }
std::string str(const ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A UDP forwarder on 127.0.0.1 between a client and a host that drops every `dropEvery`-th
// datagram from the client once `spared` went through (the handshake stays whole; 0: none),
// and every datagram either way larger than `largest`.
class LossyForwarder {
 public:
  LossyForwarder(std::uint16_t hostPort, int dropEvery, int spared, std::size_t largest = 65536)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        host_(asio::ip::make_address("127.0.0.1"), hostPort),
        dropEvery_(dropEvery),
        spared_(spared),
        largest_(largest) {
    // Room for a burst of 64 kB datagrams, as the endpoints have: drops are the test's alone.
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    thread_ = std::thread([this] { run(); });
  }
  // Closing the socket under the thread's blocking read would race with it: a shutdown wakes the
  // read (and makes the next one return at once), and the socket closes once the thread is gone.
  ~LossyForwarder() {
    stopping_.store(true);
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  int dropped() const { return dropped_.load(); }
  int droppedLarge() const { return droppedLarge_.load(); }
  // From now on datagrams above `largest` are dropped: the path shrinks.
  void carryAtMost(std::size_t largest) { largest_.store(largest); }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    asio::ip::udp::endpoint client;
    int fromClient = 0;
    for (;;) {
      asio::ip::udp::endpoint from;
      asio::error_code error;
      const std::size_t size = socket_.receive_from(asio::buffer(buffer), from, 0, error);
      if (stopping_.load()) return;
      if (error) continue;
      if (size > largest_.load()) {
        droppedLarge_.fetch_add(1);
        continue;
      }
      if (from == host_) {
        socket_.send_to(asio::buffer(buffer.data(), size), client, 0, error);
        continue;
      }
      client = from;
      if (++fromClient > spared_ && dropEvery_ > 0 && fromClient % dropEvery_ == 0) {
        dropped_.fetch_add(1);
        continue;
      }
      socket_.send_to(asio::buffer(buffer.data(), size), host_, 0, error);
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint host_;
  int dropEvery_;
  int spared_;
  std::atomic<std::size_t> largest_;
  std::atomic<int> dropped_{0};
  std::atomic<int> droppedLarge_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class QuicEndpointTest : public ::testing::Test {
 protected:
  template <class T>
  T get(FirstAnswer<T> answer) {
    return testing::pumpAnswer(scheduler_, std::move(answer));
  }

  std::shared_ptr<QuicEndpoint> endpoint(std::uint8_t fill, QuicLimits limits = {}) {
    auto made = QuicEndpoint::bind({secret(fill), {kAlpn}, "127.0.0.1", 0, limits});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    return *made;
  }

  // A connected pair: the client's connection and the host's, dialled at `port` when given (a
  // forwarder in between), else at the host's own.
  std::pair<QuicConnection, QuicConnection> connect(QuicEndpoint& client, QuicEndpoint& host,
                                                    std::optional<std::uint16_t> port = std::nullopt) {
    auto dialled = get(client.dial("127.0.0.1", port.value_or(host.port()), host.identifier()));
    EXPECT_TRUE(dialled.has_value()) << (dialled ? "" : dialled.error().message);
    auto accepted = get(host.acceptNext());
    EXPECT_TRUE(accepted.has_value());
    return {*dialled, *accepted};
  }

  // Sends `size` patterned bytes on a new stream from `from` and reads them whole at `to`.
  void sendWhole(QuicConnection& from, QuicConnection& to, std::size_t size, std::uint8_t seed) {
    Bytes body(size);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * seed);
    auto stream = get(from.openUni());
    ASSERT_TRUE(stream.has_value());
    auto written = stream->writeAll(ByteBuffer(Bytes(body)));
    ASSERT_TRUE(stream->finish().has_value());
    auto arriving = get(to.acceptUni());
    ASSERT_TRUE(arriving.has_value());
    auto read = get(arriving->readToEnd(body.size()));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->toBytes(), body);
    EXPECT_TRUE(get(std::move(written)).has_value());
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

TEST_F(QuicEndpointTest, ClientsSendingAtOnceReachTheirOwnConnectionAndOneLeavingSparesTheOthers) {
  auto host = endpoint(1);
  auto first = endpoint(2);
  auto second = endpoint(3);
  auto [firstToHost, hostToFirst] = connect(*first, *host);
  auto [secondToHost, hostToSecond] = connect(*second, *host);
  auto pattern = [](std::uint8_t seed, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * seed + seed);
    return bytes;
  };

  // Both write at once, so the host's receive batches hold packets of both connections.
  const Bytes fromFirst = pattern(3, 600000);
  const Bytes fromSecond = pattern(5, 600000);
  auto firstStream = get(firstToHost.openUni());
  auto secondStream = get(secondToHost.openUni());
  ASSERT_TRUE(firstStream.has_value());
  ASSERT_TRUE(secondStream.has_value());
  auto firstWrite = firstStream->writeAll(ByteBuffer(Bytes(fromFirst)));
  auto secondWrite = secondStream->writeAll(ByteBuffer(Bytes(fromSecond)));
  ASSERT_TRUE(firstStream->finish().has_value());
  ASSERT_TRUE(secondStream->finish().has_value());
  auto atHostFromFirst = get(hostToFirst.acceptUni());
  auto atHostFromSecond = get(hostToSecond.acceptUni());
  ASSERT_TRUE(atHostFromFirst.has_value());
  ASSERT_TRUE(atHostFromSecond.has_value());
  auto firstBody = get(atHostFromFirst->readToEnd(1 << 20));
  auto secondBody = get(atHostFromSecond->readToEnd(1 << 20));
  ASSERT_TRUE(firstBody.has_value());
  ASSERT_TRUE(secondBody.has_value());
  EXPECT_EQ(firstBody->toBytes(), fromFirst);
  EXPECT_EQ(secondBody->toBytes(), fromSecond);
  EXPECT_TRUE(get(std::move(firstWrite)).has_value());
  EXPECT_TRUE(get(std::move(secondWrite)).has_value());

  // The first leaves; the second goes on, and the first comes back on a new connection.
  firstToHost.close(7, "done");
  auto seen = get(hostToFirst.closed());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->kind, QuicClose::Kind::remote);
  EXPECT_EQ(seen->code, 7u);
  auto again = get(secondToHost.openUni());
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(get(again->writeAll(text("still here"))).has_value());
  ASSERT_TRUE(again->finish().has_value());
  auto stillArriving = get(hostToSecond.acceptUni());
  ASSERT_TRUE(stillArriving.has_value());
  auto still = get(stillArriving->readToEnd(100));
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(str(*still), "still here");
  auto [backToHost, hostToBack] = connect(*first, *host);
  auto back = get(backToHost.openUni());
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(get(back->writeAll(text("back"))).has_value());
  ASSERT_TRUE(back->finish().has_value());
  auto backArriving = get(hostToBack.acceptUni());
  ASSERT_TRUE(backArriving.has_value());
  auto backBody = get(backArriving->readToEnd(100));
  ASSERT_TRUE(backBody.has_value());
  EXPECT_EQ(str(*backBody), "back");
  EXPECT_EQ(host->counters().at("num_conns_opened"), 3u);
}

TEST_F(QuicEndpointTest, TheDiallerRefusesAHostWhoseKeyIsNotTheOneItDialled) {
  auto host = endpoint(1);
  auto client = endpoint(2);
  auto impostor = endpoint(3);  // what the client meant to reach
  auto dialled = get(client->dial("127.0.0.1", host->port(), impostor->identifier()));
  ASSERT_FALSE(dialled.has_value());
  EXPECT_EQ(dialled.error().kind, QuicError::Kind::handshake);
  EXPECT_NE(dialled.error().message.find("is not the identifier that was dialled"), std::string::npos)
      << dialled.error().message;
  // The host learns of the refusal and keeps nothing of the attempt.
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return host->counters().at("num_handshake_failures") == 1; }));
  EXPECT_EQ(host->counters().at("num_conns_opened"), 0u);
  // The right key still gets in afterwards.
  auto [toHost, toClient] = connect(*client, *host);
  EXPECT_EQ(toClient.remoteIdentifier(), client->identifier());
}

TEST_F(QuicEndpointTest, GarbageDatagramsCostTheHostNoState) {
  auto host = endpoint(1);
  auto client = endpoint(2);
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), host->port());
  const std::vector<Bytes> garbage = {
      Bytes(1, 0xff),            // too short for any header
      Bytes(1200, 0xc3),         // a long header of nonsense
      Bytes(40, 0x41),           // a short header for no connection
  };
  for (const auto& datagram : garbage) socket.send_to(asio::buffer(datagram), target);
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return host->counters().at("num_packets_dropped") >= garbage.size(); }));
  auto [toHost, toClient] = connect(*client, *host);
  EXPECT_EQ(toHost.remoteIdentifier(), host->identifier());
}

TEST_F(QuicEndpointTest, ASilentPeerTimesOutAndAVanishedOneEndsTheReadsWaitingForIt) {
  QuicLimits quick;
  quick.idleTimeoutSeconds = 0.3;
  auto host = endpoint(1, quick);
  auto client = endpoint(2, quick);
  auto [toHost, toClient] = connect(*client, *host);

  // The client sends half of what the host waits for, then its process dies.
  auto uni = get(toHost.openUni());
  ASSERT_TRUE(uni.has_value());
  ASSERT_TRUE(get(uni->writeAll(text("half"))).has_value());
  auto stream = get(toClient.acceptUni());
  ASSERT_TRUE(stream.has_value());
  auto read = stream->readExact(8);
  auto closed = toClient.closed();
  client->vanish();

  auto result = get(std::move(read));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, QuicError::Kind::closed);
  auto how = get(std::move(closed));
  ASSERT_TRUE(how.has_value());
  EXPECT_EQ(how->kind, QuicClose::Kind::timedOut);
}

TEST_F(QuicEndpointTest, HigherPriorityStreamsTakeTheWindowFirstAndEqualOnesKeepTheirOrder) {
  QuicLimits narrow;
  narrow.connectionWindowBytes = 32 * 1024;  // the host lets little through at a time
  auto host = endpoint(1, narrow);
  auto client = endpoint(2);
  auto [toHost, toClient] = connect(*client, *host);

  // A bulk stream fills the window; two urgent ones queue behind it.
  auto bulk = get(toHost.openUni());
  ASSERT_TRUE(bulk.has_value());
  auto bulkWritten = bulk->writeAll(ByteBuffer(Bytes(256 * 1024, 0xb0)));
  auto bulkStream = get(toClient.acceptUni());
  ASSERT_TRUE(bulkStream.has_value());
  std::vector<QuicSendStream> urgent;
  for (std::uint8_t i = 0; i < 2; ++i) {
    auto stream = get(toHost.openUni());
    ASSERT_TRUE(stream.has_value());
    stream->setPriority(10);
    auto written = stream->writeAll(ByteBuffer(Bytes(8 * 1024, i)));
    ASSERT_TRUE(stream->finish().has_value());
    urgent.push_back(*stream);
  }

  // Reading part of the bulk stream gives credit back: it goes to the urgent streams, in
  // the order they were written, while the rest of the bulk stream waits.
  ASSERT_TRUE(get(bulkStream->readExact(24 * 1024)).has_value());
  for (std::uint8_t i = 0; i < 2; ++i) {
    auto stream = get(toClient.acceptUni());
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->id(), urgent[i].id());
    auto body = get(stream->readToEnd(1 << 20));
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(body->toBytes(), Bytes(8 * 1024, i));
  }
  ASSERT_TRUE(get(bulkStream->readExact(232 * 1024)).has_value());
  EXPECT_TRUE(get(std::move(bulkWritten)).has_value());
}

TEST_F(QuicEndpointTest, CallsFromManyThreadsKeepTheirOrderPerStreamAndFailOnceTheEndpointIsGone) {
  auto host = endpoint(1);
  auto client = endpoint(2);
  auto [toHost, toClient] = connect(*client, *host);

  // Two threads each write many pieces of different sizes to a stream of their own without
  // waiting, then finish it: the loop takes the calls in bursts while it is busy sending.
  constexpr int kStreams = 2;
  constexpr int kPieces = 300;
  std::vector<QuicSendStream> streams;
  std::vector<Bytes> expected(kStreams);
  for (int s = 0; s < kStreams; ++s) {
    auto stream = get(toHost.openUni());
    ASSERT_TRUE(stream.has_value());
    streams.push_back(*stream);
  }
  std::vector<std::vector<FirstAnswer<QuicResult<void>>>> writes(kStreams);
  std::vector<std::thread> writers;
  for (int s = 0; s < kStreams; ++s) {
    writers.emplace_back([&, s] {
      for (int i = 0; i < kPieces; ++i) {
        Bytes piece(1 + static_cast<std::size_t>(i * 37 % 3000), static_cast<std::uint8_t>(i + s * 101));
        expected[s].insert(expected[s].end(), piece.begin(), piece.end());
        writes[s].push_back(streams[s].writeAll(ByteBuffer(std::move(piece))));
        if (i == kPieces / 2) streams[s].setPriority(s);
      }
      EXPECT_TRUE(streams[s].finish().has_value());
    });
  }
  for (auto& writer : writers) writer.join();
  for (int s = 0; s < kStreams; ++s) {
    auto arriving = get(toClient.acceptUni());
    ASSERT_TRUE(arriving.has_value());
    const auto index = static_cast<std::size_t>(arriving->id() == streams[0].id() ? 0 : 1);
    auto body = get(arriving->readToEnd(1 << 20));
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(body->toBytes(), expected[index]) << "stream " << index;
    for (auto& write : writes[index]) EXPECT_TRUE(get(std::move(write)).has_value());
  }

  // Once the endpoint is closed, calls answer at once with the closed connection's failure.
  client->close();
  auto late = get(toHost.openUni());
  ASSERT_FALSE(late.has_value());
  auto written = get(streams[0].writeAll(text("late")));
  ASSERT_FALSE(written.has_value());
}

TEST_F(QuicEndpointTest, PacketsLostOnTheWayAreCountedAndStreamsStillArriveWhole) {
  auto host = endpoint(1);
  auto client = endpoint(2);
  LossyForwarder forwarder(host->port(), 10, 40);
  auto [toHost, toClient] = connect(*client, *host, forwarder.port());

  // Stream data lost on the way is sent again and counted.
  sendWhole(toHost, toClient, 2'000'000, 13);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(forwarder.dropped(), 0);
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return toHost.stats().lostPackets > 0; }));
  const auto afterStream = toHost.stats();
  ASSERT_FALSE(afterStream.paths.empty());
  EXPECT_EQ(afterStream.paths[0].lostPackets, afterStream.lostPackets);
  EXPECT_LE(afterStream.lostPackets, static_cast<std::uint64_t>(forwarder.dropped()));

  // Lost datagrams are not sent again, and are counted too.
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return toHost.maxDatagramSize().has_value(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(toHost.sendDatagram(text("datagram")).has_value());
  EXPECT_TRUE(testing::pumpUntil(scheduler_, [&] { return toHost.stats().lostPackets > afterStream.lostPackets; }));
  // Nothing the host sent was lost.
  EXPECT_EQ(toClient.stats().lostPackets, 0u);
}

// Loopback carries 64 kB datagrams: a bulk stream's packets grow to that once one arrived,
// and the stream still arrives whole. A path that drops anything above 1,200 bytes (its
// route knows nothing of it) loses only the two probes, and the packets stay at 1,200 bytes.
TEST_F(QuicEndpointTest, PacketsGrowToWhatThePathWasShownToCarry) {
  struct Case {
    std::size_t pathCarries;
    std::uint64_t packetSize;
    int largeDropped;
  };
  for (const Case c : {Case{65536, 65507, 0}, Case{1200, 1200, 2}}) {
    SCOPED_TRACE(::testing::Message() << "path carries " << c.pathCarries);
    auto host = endpoint(1);
    auto client = endpoint(2);
    LossyForwarder forwarder(host->port(), 0, 0, c.pathCarries);
    auto [toHost, toClient] = connect(*client, *host, forwarder.port());

    constexpr std::size_t kBody = 4'000'000;
    sendWhole(toHost, toClient, kBody, 11);
    ASSERT_FALSE(HasFatalFailure());
    const auto stats = toHost.stats();
    ASSERT_FALSE(stats.paths.empty());
    EXPECT_EQ(stats.paths[0].mtu, c.packetSize);
    EXPECT_EQ(forwarder.droppedLarge(), c.largeDropped);
    if (c.pathCarries > 1200) {
      EXPECT_LT(stats.txDatagrams, kBody / 8000) << "the bulk went in large packets";
    }

    // Datagrams stay within what every path carries, whatever the packets grew to.
    ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return toHost.maxDatagramSize().has_value(); }));
    EXPECT_LT(*toHost.maxDatagramSize(), 1200u);
    ASSERT_TRUE(toHost.sendDatagram(ByteBuffer(Bytes(*toHost.maxDatagramSize(), 5))).has_value());
    auto datagram = get(toClient.readDatagram());
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->size(), *toHost.maxDatagramSize());
  }
}

// Packets grew to loopback's 64 kB, then the path shrinks beneath them: after a few probe
// timeouts they go back to 1,200 bytes, what was lost is sent again in small packets, and the
// stream arrives whole; the large size is probed again and lost, and stays given up.
TEST_F(QuicEndpointTest, GrownPacketsGoBackToTheSmallestWhenThePathShrinksBeneathThem) {
  auto host = endpoint(1);
  auto client = endpoint(2);
  LossyForwarder forwarder(host->port(), 0, 0);
  auto [toHost, toClient] = connect(*client, *host, forwarder.port());
  sendWhole(toHost, toClient, 4'000'000, 11);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(toHost.stats().paths.at(0).mtu, 65507u);

  forwarder.carryAtMost(1200);
  sendWhole(toHost, toClient, 2'000'000, 13);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(toHost.stats().paths.at(0).mtu, 1200u);
  EXPECT_GT(forwarder.droppedLarge(), 0);
}

// The route decides, in a namespace of the test's own whose loopback has the MTU of a small
// tunnel (ngtcp2's discovery, capped at the route's 1,252 bytes: of its probe sizes only
// 1,232 fits) or of a jumbo LAN (packets grow to it).
TEST_F(QuicEndpointTest, PacketsFollowTheRouteMtu) {
  struct Case {
    int mtu;
    std::uint64_t packetSize;
  };
  for (const Case c : {Case{1280, 1232}, Case{9000, 8972}}) {
    SCOPED_TRACE(::testing::Message() << "route MTU " << c.mtu);
    auto space = testing::NetworkNamespace::create("quic-mtu");
    if (!space) TAVREL_MISSING_PART() << space.error();
    const auto set = (*space)->exec({"ip", "link", "set", "lo", "mtu", std::to_string(c.mtu)});
    ASSERT_EQ(set.exitCode, 0) << set.summary();
    std::shared_ptr<QuicEndpoint> host;
    std::shared_ptr<QuicEndpoint> client;
    // Endpoints bound there keep their sockets and loop threads in the namespace.
    ASSERT_TRUE((*space)->run([&] {
      host = endpoint(1);
      client = endpoint(2);
    }));
    ASSERT_TRUE(host && client);
    auto [toHost, toClient] = connect(*client, *host);
    sendWhole(toHost, toClient, 2'000'000, 7);
    ASSERT_FALSE(HasFatalFailure());
    const auto stats = toHost.stats();
    ASSERT_FALSE(stats.paths.empty());
    EXPECT_EQ(stats.paths[0].mtu, c.packetSize);
    EXPECT_EQ(stats.lostPackets, 0u);
    toHost.close(0, "done");
    (void)get(toClient.closed());
  }
}

TEST_F(QuicEndpointTest, ThePeerOpensNoMoreStreamsThanTheHostAllows) {
  QuicLimits few;
  few.maxIncomingUniStreams = 2;
  auto host = endpoint(1, few);
  auto client = endpoint(2);
  auto [toHost, toClient] = connect(*client, *host);
  for (int i = 0; i < 2; ++i) {
    auto stream = get(toHost.openUni());
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(get(stream->writeAll(text("x"))).has_value());
    ASSERT_TRUE(stream->finish().has_value());
  }
  auto third = toHost.openUni();
  EXPECT_FALSE(third.isSettled()) << "no credit for a third stream before the host took one";
  auto first = get(toClient.acceptUni());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(get(first->readToEnd(10)).has_value());
  EXPECT_TRUE(get(std::move(third)).has_value());
}

}  // namespace
}  // namespace tavrel::quic
