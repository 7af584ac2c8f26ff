#include "platform/net/sim/sim_network.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "platform/net/net_test_support.h"

namespace tavrel {
namespace {

using testing::patternBytes;

std::string datagramText(const ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Records a TCP connection's states and reads everything it is sent.
struct StreamEnd {
  std::shared_ptr<TcpConnection> connection;
  std::vector<TcpConnection::State> states;
  std::optional<NetError> error;
  Bytes received;
  bool ended = false;
  bool reading = false;

  void attach(Executor& executor, bool read = true) {
    connection->setStateHandler([this](TcpConnection::State state, const std::optional<NetError>& e) {
      states.push_back(state);
      if (e) error = e;
    });
    connection->start(executor);
    if (read) readOn();
  }
  void readOn() {
    reading = true;
    connection->receive(1, 65'536, [this](ByteBuffer bytes, bool isComplete, const std::optional<NetError>& e) {
      received.insert(received.end(), bytes.begin(), bytes.end());
      if (e) error = e;
      if (isComplete) ended = true;
      if (!isComplete && !e) readOn();
    });
  }
};

class SimNetworkTest : public ::testing::Test {
 protected:
  // A listener on host "10.0.0.1" that keeps and starts what it accepts.
  std::shared_ptr<TcpListener> listenOn(std::uint16_t port = 0, bool read = true) {
    auto made = network.host("10.0.0.1").listen({.port = port});
    EXPECT_TRUE(made.has_value());
    auto listener = *made;
    listener->setNewConnectionHandler([this, read](std::shared_ptr<TcpConnection> connection) {
      auto end = std::make_unique<StreamEnd>();
      end->connection = std::move(connection);
      end->attach(scheduler, read);
      accepted.push_back(std::move(end));
    });
    listener->start(scheduler);
    return listener;
  }

  ManualScheduler scheduler;
  SimNetwork network{scheduler};
  std::vector<std::unique_ptr<StreamEnd>> accepted;
};

TEST_F(SimNetworkTest, DialledStreamCarriesBytesBothWaysThenEndsAfterTheLastByte) {
  auto listener = listenOn();
  EXPECT_GE(listener->port(), 49152);
  StreamEnd client;
  client.connection = network.host("10.0.0.2").dial({"10.0.0.1", listener->port()});
  client.attach(scheduler);
  scheduler.advance(0.01);
  ASSERT_EQ(accepted.size(), 1u);
  StreamEnd& server = *accepted[0];
  EXPECT_EQ(client.states, (std::vector{TcpConnection::State::preparing, TcpConnection::State::ready}));
  EXPECT_EQ(server.states, (std::vector{TcpConnection::State::ready}));
  EXPECT_EQ(server.connection->remoteEndpoint(), client.connection->localEndpoint());
  EXPECT_EQ(client.connection->remoteEndpoint(), (NetEndpoint{"10.0.0.1", listener->port()}));

  client.connection->send(ByteBuffer::copyOf(asBytes("hello ")));
  client.connection->send(ByteBuffer::copyOf(asBytes("host")));
  server.connection->send(ByteBuffer::copyOf(asBytes("welcome")));
  // Closing right after a send still delivers it, then the end of the stream.
  client.connection->cancel();
  scheduler.advance(0.01);
  EXPECT_EQ(std::string(server.received.begin(), server.received.end()), "hello host");
  EXPECT_TRUE(server.ended);
  EXPECT_FALSE(server.error);
  // The closed end hears nothing more.
  EXPECT_TRUE(client.received.empty());
  // A send to the closed end is answered with a reset.
  server.connection->send(ByteBuffer::copyOf(asBytes("late")));
  scheduler.advance(0.01);
  ASSERT_TRUE(server.error);
  EXPECT_TRUE(server.error->is(std::errc::connection_reset));
  EXPECT_EQ(server.states.back(), TcpConnection::State::failed);
}

TEST_F(SimNetworkTest, DialsThatCannotConnectFailWithTheirError) {
  auto listener = listenOn();
  network.setUnreachable("10.0.0.9", true);
  struct Case {
    std::string name;
    NetEndpoint to;
    std::errc error;
    double after;  // seconds of virtual time the failure takes
  };
  const std::vector<Case> cases = {
      {"no listener on the port", {"10.0.0.1", 1}, std::errc::connection_refused, 0.001},
      {"unreachable host", {"10.0.0.9", 80}, std::errc::timed_out, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpParameters parameters;
    parameters.connectionTimeoutSeconds = 3.0;
    StreamEnd client;
    client.connection = network.host("10.0.0.2").dial(c.to, parameters);
    client.attach(scheduler);
    scheduler.advance(c.after - 0.0001);
    EXPECT_NE(client.connection->state(), TcpConnection::State::failed);
    scheduler.advance(0.0002);
    ASSERT_TRUE(client.error);
    EXPECT_TRUE(client.error->is(c.error)) << client.error->description();
    EXPECT_EQ(client.connection->state(), TcpConnection::State::failed);
  }
}

TEST_F(SimNetworkTest, AReceiverThatDoesNotReadHoldsBackTheSenderUntilItReads) {
  SimNetwork::Options options;
  options.tcpSendBufferBytes = 1000;
  options.tcpReceiveBufferBytes = 2000;
  SimNetwork small{scheduler, options};
  auto listener = *small.host("10.0.0.1").listen({});
  std::unique_ptr<StreamEnd> server;
  listener->setNewConnectionHandler([&](std::shared_ptr<TcpConnection> connection) {
    server = std::make_unique<StreamEnd>();
    server->connection = std::move(connection);
    server->attach(scheduler, /*read=*/false);
  });
  listener->start(scheduler);
  StreamEnd client;
  client.connection = small.host("10.0.0.2").dial({"10.0.0.1", listener->port()});
  client.attach(scheduler);

  const Bytes payload = patternBytes(10'000, 7);
  int completed = 0;
  for (std::size_t offset = 0; offset < payload.size(); offset += 500) {
    client.connection->send(ByteBuffer::copyOf(ByteView(payload).subspan(offset, 500)),
                            [&](const std::optional<NetError>& error) {
                              EXPECT_FALSE(error);
                              ++completed;
                            });
  }
  scheduler.advance(1.0);
  // The receive buffer and the send buffer are full; the rest waits.
  EXPECT_EQ(completed, 6);
  EXPECT_EQ(client.connection->unsentBytes(), 10'000u - 2000u);
  ASSERT_TRUE(server);
  server->readOn();
  scheduler.advance(1.0);
  EXPECT_EQ(completed, 20);
  EXPECT_EQ(client.connection->unsentBytes(), 0u);
  EXPECT_EQ(server->received, payload);
}

TEST_F(SimNetworkTest, ResetFailsBothEndsAndTheirReceives) {
  auto listener = listenOn();
  StreamEnd client;
  client.connection = network.host("10.0.0.2").dial({"10.0.0.1", listener->port()});
  client.attach(scheduler);
  scheduler.advance(0.01);
  ASSERT_EQ(accepted.size(), 1u);
  network.resetConnections("10.0.0.2");
  scheduler.runUntilIdle();
  for (StreamEnd* end : {&client, accepted[0].get()}) {
    ASSERT_TRUE(end->error);
    EXPECT_TRUE(end->error->is(std::errc::connection_reset));
    EXPECT_EQ(end->states.back(), TcpConnection::State::failed);
  }
  bool completedWithError = false;
  client.connection->send(ByteBuffer::copyOf(asBytes("x")),
                          [&](const std::optional<NetError>& error) { completedWithError = error.has_value(); });
  scheduler.runUntilIdle();
  EXPECT_TRUE(completedWithError);
}

TEST_F(SimNetworkTest, CancelStopsEveryHandlerAndFreesThePort) {
  auto listener = listenOn();
  const std::uint16_t port = listener->port();
  StreamEnd client;
  client.connection = network.host("10.0.0.2").dial({"10.0.0.1", port});
  client.attach(scheduler);
  client.connection->cancel();
  scheduler.advance(1.0);
  EXPECT_TRUE(client.states.empty());
  EXPECT_EQ(client.connection->state(), TcpConnection::State::cancelled);

  EXPECT_FALSE(network.host("10.0.0.1").listen({.port = port}).has_value());
  listener->cancel();
  EXPECT_TRUE(network.host("10.0.0.1").listen({.port = port}).has_value());
}

TEST_F(SimNetworkTest, BindingChecksAddressesAndPorts) {
  auto& host = network.host("10.0.0.1");
  auto taken = *host.udpBind({"0.0.0.0", 5000});
  struct Case {
    std::string host;
    std::uint16_t port;
    std::optional<std::errc> error;
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.1", 5000, std::errc::address_in_use},
                                         {"10.0.0.7", 0, std::errc::address_not_available},
                                         {"127.0.0.1", 5001, std::nullopt},
                                         {"", 0, std::nullopt}}) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto made = host.udpBind({c.host, c.port});
    if (c.error) {
      ASSERT_FALSE(made.has_value());
      EXPECT_TRUE(made.error().is(*c.error));
    } else {
      ASSERT_TRUE(made.has_value());
      EXPECT_EQ((*made)->localEndpoint().host, "10.0.0.1");
    }
  }
  // A TCP listener may take the port a UDP socket has.
  EXPECT_TRUE(host.listen({.port = 5000}).has_value());
}

TEST_F(SimNetworkTest, ListenersFailOnDemandAndListensCanBeRefused) {
  auto listener = *network.host("10.0.0.1").listen({});
  std::vector<TcpListener::State> states;
  listener->setStateHandler([&](TcpListener::State state, const std::optional<NetError>&) { states.push_back(state); });
  listener->start(scheduler);
  network.failListeners("10.0.0.1", NetError::of(std::errc::network_down));
  scheduler.runUntilIdle();
  EXPECT_EQ(states, (std::vector{TcpListener::State::ready, TcpListener::State::failed}));

  int asked = 0;
  network.setListenFault([&](const std::string&, const TcpListener::Options&) -> std::optional<NetError> {
    return ++asked == 1 ? std::optional(NetError::of(std::errc::address_in_use)) : std::nullopt;
  });
  EXPECT_FALSE(network.host("10.0.0.1").listen({}).has_value());
  EXPECT_TRUE(network.host("10.0.0.1").listen({}).has_value());
}

// --- Datagrams

struct DatagramEnd {
  std::shared_ptr<UdpConnection> socket;
  std::vector<std::pair<std::string, NetEndpoint>> received;
  std::vector<UdpConnection::PathUpdate> paths;

  void attach(Executor& executor) {
    socket->setPathHandler([this](const UdpConnection::PathUpdate& update) { paths.push_back(update); });
    socket->start(executor);
    readOn();
  }
  void readOn() {
    socket->receive([this](ByteBuffer datagram, const NetEndpoint& from, const std::optional<NetError>& error) {
      if (error) return;
      received.emplace_back(datagramText(datagram), from);
      readOn();
    });
  }
};

TEST_F(SimNetworkTest, DatagramsArriveInOrderWithTheirSenderAndOversizeOnesFail) {
  DatagramEnd server{*network.host("10.0.0.1").udpBind({"", 0})};
  server.attach(scheduler);
  const NetEndpoint serverAt = server.socket->localEndpoint();
  DatagramEnd client{*network.host("10.0.0.2").udpConnect(serverAt)};
  client.attach(scheduler);
  std::vector<std::optional<NetError>> results;
  auto record = [&](const std::optional<NetError>& error) { results.push_back(error); };
  client.socket->send(ByteBuffer::copyOf(asBytes("one")), record);
  client.socket->send(ByteBuffer(Bytes(65'508, 0)), record);
  client.socket->send(ByteBuffer::copyOf(asBytes("two")), record);
  scheduler.advance(0.01);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0]);
  ASSERT_TRUE(results[1]);
  EXPECT_TRUE(results[1]->is(std::errc::message_size));
  EXPECT_FALSE(results[2]);
  const NetEndpoint clientAt = client.socket->localEndpoint();
  EXPECT_EQ(server.received, (std::vector<std::pair<std::string, NetEndpoint>>{{"one", clientAt}, {"two", clientAt}}));

  // A connected socket hears only its peer.
  DatagramEnd stranger{*network.host("10.0.0.3").udpBind({"", 0})};
  stranger.attach(scheduler);
  stranger.socket->sendTo(clientAt, ByteBuffer::copyOf(asBytes("noise")));
  server.socket->sendTo(clientAt, ByteBuffer::copyOf(asBytes("reply")));
  scheduler.advance(0.01);
  EXPECT_EQ(client.received, (std::vector<std::pair<std::string, NetEndpoint>>{{"reply", serverAt}}));
}

TEST_F(SimNetworkTest, PathTurnsUnusableAsLinuxReportsIt) {
  using PathUpdate = UdpConnection::PathUpdate;
  using enum UdpConnection::PathStatus;
  using enum UdpConnection::PathProblem;
  DatagramEnd client{*network.host("10.0.0.2").udpConnect({"10.0.0.1", 6000})};
  client.attach(scheduler);
  // Nobody on the port: refused, and sends alone do not make it usable again.
  client.socket->send(ByteBuffer::copyOf(asBytes("a")));
  scheduler.advance(0.01);
  client.socket->send(ByteBuffer::copyOf(asBytes("b")));
  scheduler.advance(0.01);
  const PathUpdate refused{unusable, other, NetError::of(std::errc::connection_refused)};
  EXPECT_EQ(client.paths, (std::vector<PathUpdate>{PathUpdate{}, refused}));
  // A datagram from the peer does.
  DatagramEnd server{*network.host("10.0.0.1").udpBind({"", 6000})};
  server.attach(scheduler);
  server.socket->sendTo(client.socket->localEndpoint(), ByteBuffer::copyOf(asBytes("hi")));
  scheduler.advance(0.01);
  EXPECT_EQ(client.paths.back(), PathUpdate{});
  // An unreachable host: the send fails and the path is not available until a send passes.
  network.setUnreachable("10.0.0.1", true);
  std::optional<NetError> failed;
  client.socket->send(ByteBuffer::copyOf(asBytes("c")), [&](const std::optional<NetError>& e) { failed = e; });
  scheduler.advance(0.01);
  ASSERT_TRUE(failed);
  EXPECT_EQ(client.paths.back(), (PathUpdate{unusable, notAvailable, NetError::of(std::errc::host_unreachable)}));
  network.setUnreachable("10.0.0.1", false);
  client.socket->send(ByteBuffer::copyOf(asBytes("d")));
  scheduler.advance(0.01);
  EXPECT_EQ(client.paths.back(), PathUpdate{});
  EXPECT_EQ(server.received.back().first, "d");
}

TEST_F(SimNetworkTest, AFullReceiveQueueAndTheFilterLoseDatagrams) {
  SimNetwork::Options options;
  options.receiveQueueDatagrams = 3;
  SimNetwork small{scheduler, options};
  auto server = *small.host("10.0.0.1").udpBind({"", 7000});
  server->start(scheduler);  // nobody reads
  auto client = *small.host("10.0.0.2").udpConnect({"10.0.0.1", 7000});
  client->start(scheduler);
  small.setDatagramFilter([](const SimNetwork::Datagram& datagram) { return datagram.size != 2; });
  for (const char* payload : {"1", "22", "3", "4", "5"}) client->send(ByteBuffer::copyOf(asBytes(payload)));
  scheduler.advance(0.01);
  EXPECT_EQ(small.lostDatagrams(), 2u);  // "22" filtered, "5" over the queue
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    server->receive([&](ByteBuffer datagram, const NetEndpoint&, const std::optional<NetError>&) {
      got.push_back(datagramText(datagram));
    });
  }
  scheduler.runUntilIdle();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3", "4"}));
}

}  // namespace
}  // namespace tavrel
