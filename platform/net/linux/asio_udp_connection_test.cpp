#include "platform/net/linux/asio_udp_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/net/net_test_support.h"

namespace tavrel {
namespace {

using testing::Recorder;
using PathUpdate = UdpConnection::PathUpdate;
using PathStatus = UdpConnection::PathStatus;
using PathProblem = UdpConnection::PathProblem;

struct Datagram {
  ByteBuffer bytes;
  NetEndpoint from;
  std::optional<NetError> error;
};

class UdpConnectionTest : public ::testing::Test {
 protected:
  ThreadPool pool_{2};
  SerialQueue queue_{pool_, "quolm.tavrel.network"};

  std::shared_ptr<UdpConnection> bound(UdpParameters parameters = {}) {
    auto made = AsioUdpConnection::bind(pool_.ioContext(), {"127.0.0.1", 0}, parameters);
    EXPECT_TRUE(made.has_value()) << made.error().description();
    return made ? *made : nullptr;
  }

  std::shared_ptr<UdpConnection> connected(std::uint16_t port, UdpParameters parameters = {}) {
    auto made = AsioUdpConnection::connect(pool_.ioContext(), {"127.0.0.1", port}, parameters);
    EXPECT_TRUE(made.has_value()) << made.error().description();
    return made ? *made : nullptr;
  }

  // Keeps one receive waiting at all times, as the media route does.
  static void receiveLoop(const std::shared_ptr<UdpConnection>& socket, Recorder<Datagram>& out) {
    socket->receive([weak = std::weak_ptr(socket), &out](ByteBuffer bytes, const NetEndpoint& from,
                                                         const std::optional<NetError>& error) {
      out.add({std::move(bytes), from, error});
      if (auto again = weak.lock(); again && !error) receiveLoop(again, out);
    });
  }
};

TEST_F(UdpConnectionTest, PartsLeaveAsOneDatagramInOrderWithWholeOnes) {
  auto host = bound();
  auto client = connected(host->localEndpoint().port);
  ASSERT_TRUE(host && client);
  Recorder<Datagram> atHost;
  receiveLoop(host, atHost);
  host->start(queue_);
  client->start(queue_);
  const Bytes payload = testing::patternBytes(1400, 3);
  const ByteBuffer message = ByteBuffer::copyOf(payload);
  Recorder<std::optional<NetError>> done;
  client->sendParts(ByteBuffer(Bytes{0xAA, 0xBB}), message.slice(100, 1000),
                    [&](const std::optional<NetError>& error) { done.add(error); });
  client->send(ByteBuffer(Bytes{1}));
  client->sendParts(ByteBuffer(Bytes{0xCC}), ByteBuffer());
  ASSERT_TRUE(atHost.waitForCount(3));
  ASSERT_TRUE(done.waitForCount(1));
  EXPECT_FALSE(done.values()[0]);
  Bytes expected{0xAA, 0xBB};
  expected.insert(expected.end(), payload.begin() + 100, payload.begin() + 1100);
  const auto got = atHost.values();
  EXPECT_EQ(got[0].bytes.toBytes(), expected);
  EXPECT_EQ(got[1].bytes.toBytes(), Bytes{1});
  EXPECT_EQ(got[2].bytes.toBytes(), Bytes{0xCC});
}

// A batch goes to the kernel several datagrams per call; each datagram keeps its own outcome.
TEST_F(UdpConnectionTest, ABatchLeavesInOrderAfterEarlierSendsAndSkipsOnlyARefusedDatagram) {
  auto host = bound({.receiveBufferBytes = 4 * 1024 * 1024});
  auto client = connected(host->localEndpoint().port);
  ASSERT_TRUE(host && client);
  Recorder<Datagram> atHost;
  receiveLoop(host, atHost);
  host->start(queue_);
  client->start(queue_);
  struct Case {
    const char* name;
    std::size_t count;
    std::optional<std::size_t> oversized;  // this one cannot be a datagram
  };
  const Case cases[] = {
      {"one", 1, std::nullopt},
      {"more than one system call takes", 300, std::nullopt},
      {"a refused one in the middle", 150, 70},
      {"a refused first", 5, 0},
      {"a refused last", 5, 4},
  };
  std::size_t expectedTotal = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = atHost.values().size();
    const ByteBuffer body(testing::patternBytes(c.count * 1442 + 70000, c.count));
    std::vector<UdpConnection::Parts> datagrams;
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::size_t size = c.oversized == i ? 70000 : 1442;
      const Bytes head{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
      datagrams.push_back({ByteBuffer(Bytes(head)), body.slice(i * 1442, size)});
      if (c.oversized == i) continue;
      Bytes whole = head;
      whole.insert(whole.end(), body.begin() + static_cast<std::ptrdiff_t>(i * 1442),
                   body.begin() + static_cast<std::ptrdiff_t>(i * 1442 + size));
      expected.push_back(std::move(whole));
    }
    client->send(ByteBuffer(Bytes{0xEE}));  // an earlier send leaves first
    Recorder<std::optional<NetError>> done;
    const bool tookAll =
        client->sendBatch(std::move(datagrams), [&](const std::optional<NetError>& error) { done.add(error); });
    const bool lastRefused = c.oversized == c.count - 1;
    // Taken whole at once, the batch completes without a report; otherwise the last
    // datagram's own outcome is reported.
    if (tookAll) {
      EXPECT_FALSE(lastRefused);
    } else {
      ASSERT_TRUE(done.waitForCount(1));
      EXPECT_EQ(done.values()[0].has_value(), lastRefused) << "the last datagram's own outcome";
    }
    expectedTotal += 1 + expected.size();
    ASSERT_TRUE(atHost.waitForCount(expectedTotal));
    const auto got = atHost.values();
    EXPECT_EQ(got[before].bytes.toBytes(), Bytes{0xEE});
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(got[before + 1 + i].bytes.toBytes(), expected[i]) << "datagram " << i;
    }
  }
  EXPECT_EQ(client->state(), UdpConnection::State::ready);
}

TEST_F(UdpConnectionTest, ConnectedAndBoundSocketsExchangeDatagramsWithTheirSenders) {
  auto host = bound();
  auto client = connected(host->localEndpoint().port);
  ASSERT_TRUE(host && client);
  Recorder<UdpConnection::State> states;
  Recorder<PathUpdate> paths;
  client->setStateHandler([&](UdpConnection::State state, const std::optional<NetError>&) { states.add(state); });
  client->setPathHandler([&](const PathUpdate& update) { paths.add(update); });
  Recorder<Datagram> atHost;
  Recorder<Datagram> atClient;
  receiveLoop(host, atHost);
  receiveLoop(client, atClient);
  host->start(queue_);
  client->start(queue_);
  ASSERT_TRUE(states.waitForCount(1));
  EXPECT_EQ(states.values().front(), UdpConnection::State::ready);
  ASSERT_TRUE(paths.waitForCount(1));
  EXPECT_EQ(paths.values().front(), PathUpdate{}) << "a usable path is reported right after start";

  // The one-byte open marker, the largest media datagram, and one far beyond the path MTU.
  const std::size_t sizes[] = {1, 1452, 60000};
  Recorder<std::optional<NetError>> sent;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    client->send(ByteBuffer(testing::patternBytes(sizes[i], i)), [&](const std::optional<NetError>& error) { sent.add(error); });
  }
  ASSERT_TRUE(atHost.waitForCount(std::size(sizes)));
  ASSERT_TRUE(sent.waitForCount(std::size(sizes)));
  const auto datagrams = atHost.values();
  const auto results = sent.values();
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto& datagram = datagrams[i];
    EXPECT_EQ(datagram.bytes, ByteBuffer(testing::patternBytes(sizes[i], i))) << "datagram " << i;
    EXPECT_EQ(datagram.from, client->localEndpoint());
    EXPECT_FALSE(results[i].has_value());
  }

  // The host answers whoever wrote to it.
  host->sendTo(atHost.values().front().from, ByteBuffer::copyOf(asBytes("reply")));
  ASSERT_TRUE(atClient.waitForCount(1));
  EXPECT_EQ(atClient.values().front().bytes, ByteBuffer::copyOf(asBytes("reply")));
  EXPECT_EQ(atClient.values().front().from, host->localEndpoint());

  // Senders taking turns are each named as they are: the name follows the sender's address.
  auto other = connected(host->localEndpoint().port);
  ASSERT_TRUE(other);
  other->start(queue_);
  const std::shared_ptr<UdpConnection> turns[] = {other, client, other};
  for (std::size_t i = 0; i < std::size(turns); ++i) {
    turns[i]->send(ByteBuffer::copyOf(asBytes("turn")));
    ASSERT_TRUE(atHost.waitForCount(std::size(sizes) + i + 1));
    EXPECT_EQ(atHost.values().back().from, turns[i]->localEndpoint()) << "turn " << i;
  }
  EXPECT_NE(other->localEndpoint(), client->localEndpoint());
}

TEST_F(UdpConnectionTest, AConnectedSocketHearsOnlyItsPeer) {
  auto host = bound();
  auto stranger = bound();
  ASSERT_TRUE(host && stranger);
  auto client = connected(host->localEndpoint().port);
  ASSERT_TRUE(client);
  Recorder<Datagram> atClient;
  receiveLoop(client, atClient);
  host->start(queue_);
  stranger->start(queue_);
  client->start(queue_);
  // The stranger's datagrams reach the client's port first; only the peer's is delivered.
  Recorder<std::optional<NetError>> strangerSent;
  for (int i = 0; i < 3; ++i) {
    stranger->sendTo(client->localEndpoint(), ByteBuffer::copyOf(asBytes("forged")),
                     [&](const std::optional<NetError>& error) { strangerSent.add(error); });
  }
  ASSERT_TRUE(strangerSent.waitForCount(3));
  host->sendTo(client->localEndpoint(), ByteBuffer::copyOf(asBytes("peer")));
  ASSERT_TRUE(atClient.waitForCount(1));
  host->sendTo(client->localEndpoint(), ByteBuffer::copyOf(asBytes("again")));
  ASSERT_TRUE(atClient.waitForCount(2));
  const auto got = atClient.values();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, ByteBuffer::copyOf(asBytes("peer")));
  EXPECT_EQ(got[1].bytes, ByteBuffer::copyOf(asBytes("again")));
  for (const auto& datagram : got) EXPECT_EQ(datagram.from, host->localEndpoint());
}

TEST_F(UdpConnectionTest, SendErrorsAreTheSendsOwnAndLeaveTheSocketWorking) {
  auto host = bound();
  auto client = connected(host->localEndpoint().port);
  ASSERT_TRUE(host && client);
  host->start(queue_);
  client->start(queue_);
  struct Case {
    const char* name;
    std::shared_ptr<UdpConnection> socket;
    std::size_t size;
    std::errc expected;
  };
  const Case cases[] = {
      {"larger than any datagram", client, 70000, std::errc::message_size},
      {"no destination on a bound socket", host, 10, std::errc::destination_address_required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder<std::optional<NetError>> result;
    c.socket->send(ByteBuffer(Bytes(c.size)), [&](const std::optional<NetError>& error) { result.add(error); });
    ASSERT_TRUE(result.waitForCount(1));
    ASSERT_TRUE(result.values().front().has_value());
    EXPECT_TRUE(result.values().front()->is(c.expected)) << result.values().front()->description();
    EXPECT_EQ(c.socket->state(), UdpConnection::State::ready);
    EXPECT_EQ(c.socket->path().status, PathStatus::usable);
  }
  Recorder<Datagram> atHost;
  receiveLoop(host, atHost);
  client->send(ByteBuffer::copyOf(asBytes("fine")));
  ASSERT_TRUE(atHost.waitForCount(1));
}

TEST_F(UdpConnectionTest, AKeyFrameBurstFitsTheGrantedBuffers) {
  constexpr int kRequested = 4 * 1024 * 1024;
  auto readCap = [](const char* file) {
    std::ifstream in(file);
    int value = 0;
    in >> value;
    return value;
  };
  // Privileged processes may pass the system's caps; others get at most the cap.
  const bool privileged = ::geteuid() == 0;
  const int sendFloor = std::min(kRequested, privileged ? INT_MAX : readCap("/proc/sys/net/core/wmem_max"));
  const int receiveFloor = std::min(kRequested, privileged ? INT_MAX : readCap("/proc/sys/net/core/rmem_max"));

  auto host = bound({.receiveBufferBytes = kRequested});
  auto client = connected(host->localEndpoint().port, {.sendBufferBytes = kRequested});
  ASSERT_TRUE(host && client);
  EXPECT_GE(client->grantedSendBufferBytes(), sendFloor);
  EXPECT_GE(host->grantedReceiveBufferBytes(), receiveFloor);

  // The host reads nothing until the whole burst is out: every datagram must wait in buffers.
  constexpr int kDatagrams = 120;  // about a 170 kB key frame
  Recorder<int> sent;
  client->start(queue_);
  for (int i = 0; i < kDatagrams; ++i) {
    client->send(ByteBuffer(testing::patternBytes(1452, i)), [&](const std::optional<NetError>& error) {
      sent.add(error ? -1 : 0);
    });
  }
  ASSERT_TRUE(sent.waitForCount(kDatagrams));
  const auto results = sent.values();
  EXPECT_EQ(std::count(results.begin(), results.end(), -1), 0);

  Recorder<Datagram> atHost;
  receiveLoop(host, atHost);
  host->start(queue_);
  ASSERT_TRUE(atHost.waitForCount(kDatagrams));
  const auto datagrams = atHost.values();
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_EQ(datagrams[i].bytes, ByteBuffer(testing::patternBytes(1452, i))) << "datagram " << i;
  }
}

TEST_F(UdpConnectionTest, ARefusedPortMakesThePathUnusableUntilThePeerIsHeardFrom) {
  // A port nobody listens on: the kernel answers our datagrams with ICMP "port unreachable".
  std::uint16_t port;
  {
    auto probe = testing::rawBound(SOCK_DGRAM);
    port = probe.localPort();
  }
  auto client = connected(port);
  ASSERT_TRUE(client);
  Recorder<PathUpdate> paths;
  client->setPathHandler([&](const PathUpdate& update) { paths.add(update); });
  Recorder<Datagram> atClient;
  receiveLoop(client, atClient);
  client->start(queue_);

  client->send(ByteBuffer::copyOf(asBytes("anyone?")));
  ASSERT_TRUE(paths.waitForCount(2));
  const PathUpdate refused = paths.values()[1];
  EXPECT_EQ(refused.status, PathStatus::unusable);
  EXPECT_EQ(refused.problem, PathProblem::other);
  ASSERT_TRUE(refused.cause.has_value());
  EXPECT_TRUE(refused.cause->is(std::errc::connection_refused));

  // Sends the kernel accepts prove nothing while the port stays closed.
  Recorder<std::optional<NetError>> sent;
  client->send(ByteBuffer::copyOf(asBytes("still there?")), [&](const std::optional<NetError>& error) { sent.add(error); });
  ASSERT_TRUE(sent.waitForCount(1));
  queue_.sync([] {});
  EXPECT_EQ(client->path().status, PathStatus::unusable);

  // The peer comes (back): its datagram arrives on the receive that waited through the
  // refusal, and the path is usable again.
  auto peer = testing::rawBound(SOCK_DGRAM);
  testing::RawSocket replacement(::socket(AF_INET, SOCK_DGRAM, 0));
  auto address = testing::loopback(port);
  ASSERT_EQ(::bind(replacement.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto clientAddress = testing::loopback(client->localEndpoint().port);
  const char hello[] = "here";
  ASSERT_GT(::sendto(replacement.fd(), hello, 4, 0, reinterpret_cast<sockaddr*>(&clientAddress), sizeof clientAddress), 0);
  ASSERT_TRUE(atClient.waitForCount(1));
  EXPECT_FALSE(atClient.values().front().error.has_value());
  EXPECT_EQ(atClient.values().front().bytes, ByteBuffer::copyOf(asBytes("here")));
  ASSERT_TRUE(paths.waitForCount(3));
  EXPECT_EQ(paths.values()[2], PathUpdate{});
  EXPECT_EQ(client->state(), UdpConnection::State::ready);
}

// Keeps one batch receive waiting at all times, copying each batch out as it is lent.
void batchLoop(const std::shared_ptr<UdpConnection>& socket, Recorder<std::vector<Datagram>>& out) {
  socket->receiveBatch([weak = std::weak_ptr(socket), &out](std::span<const UdpConnection::Received> batch,
                                                            const std::optional<NetError>& error) {
    std::vector<Datagram> copied;
    for (const auto& datagram : batch) copied.push_back({ByteBuffer::copyOf(datagram.bytes), *datagram.from, error});
    if (error) copied.push_back({ByteBuffer(), NetEndpoint{}, error});
    out.add(std::move(copied));
    if (auto again = weak.lock(); again && !error) batchLoop(again, out);
  });
}

TEST_F(UdpConnectionTest, BatchReceivesTakeWhatTheKernelHoldsInOrderAfterEarlierSingleReceives) {
  auto host = bound();
  auto client = connected(host->localEndpoint().port);
  ASSERT_TRUE(host && client);
  client->start(queue_);
  // A burst already waiting in the kernel when the host starts reading, sizes from the open
  // byte to far past the path MTU (one such: the kernel's default receive buffer holds it all).
  constexpr std::size_t count = 40;
  std::vector<UdpConnection::Parts> burst;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = i == 3 ? 60000 : 1 + i * 37;
    burst.push_back({ByteBuffer(testing::patternBytes(size, i)), ByteBuffer()});
  }
  const auto expected = [&](std::size_t i) { return burst[i].head; };
  const auto copy = burst;
  Recorder<std::optional<NetError>> sent;
  if (!client->sendBatch(std::vector<UdpConnection::Parts>(copy),
                         [&](const std::optional<NetError>& e) { sent.add(e); })) {
    ASSERT_TRUE(sent.waitForCount(1));
  }

  Recorder<Datagram> single;
  host->receive([&](ByteBuffer bytes, const NetEndpoint& from, const std::optional<NetError>& error) {
    single.add({std::move(bytes), from, error});
  });
  Recorder<std::vector<Datagram>> batches;
  batchLoop(host, batches);
  host->start(queue_);
  ASSERT_TRUE(single.waitForCount(1));
  EXPECT_EQ(single.values()[0].bytes, expected(0));
  std::vector<Datagram> got;
  const auto joined = [&](std::size_t want) {
    return batches.waitFor([&](const std::vector<std::vector<Datagram>>& all) {
      got.clear();
      for (const auto& batch : all) got.insert(got.end(), batch.begin(), batch.end());
      return got.size() >= want;
    });
  };
  ASSERT_TRUE(joined(count - 1));
  ASSERT_EQ(got.size(), count - 1);
  for (std::size_t i = 1; i < count; ++i) {
    EXPECT_EQ(got[i - 1].bytes, expected(i)) << "datagram " << i;
    EXPECT_EQ(got[i - 1].from, client->localEndpoint());
    EXPECT_FALSE(got[i - 1].error);
  }
  // What was waiting came in full batches, not one hop per datagram.
  EXPECT_EQ(batches.values().front().size(), UdpConnection::maxReceiveBatch);
}

TEST_F(UdpConnectionTest, AConnectedSocketsBatchesHoldOnlyItsPeersDatagrams) {
  auto host = bound();
  auto stranger = bound();
  ASSERT_TRUE(host && stranger);
  auto client = connected(host->localEndpoint().port);
  ASSERT_TRUE(client);
  host->start(queue_);
  stranger->start(queue_);
  // Interleaved while the client is not reading yet, so one read meets both senders.
  Recorder<std::optional<NetError>> sent;
  const auto note = [&](const std::optional<NetError>& error) { sent.add(error); };
  for (int i = 0; i < 3; ++i) {
    stranger->sendTo(client->localEndpoint(), ByteBuffer::copyOf(asBytes("forged")), note);
    host->sendTo(client->localEndpoint(), ByteBuffer(Bytes{static_cast<std::uint8_t>(i)}), note);
  }
  ASSERT_TRUE(sent.waitForCount(6));
  Recorder<std::vector<Datagram>> batches;
  batchLoop(client, batches);
  client->start(queue_);
  std::vector<Datagram> got;
  ASSERT_TRUE(batches.waitFor([&](const std::vector<std::vector<Datagram>>& all) {
    got.clear();
    for (const auto& batch : all) got.insert(got.end(), batch.begin(), batch.end());
    return got.size() >= 3;
  }));
  ASSERT_EQ(got.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].bytes, ByteBuffer(Bytes{i}));
    EXPECT_EQ(got[i].from, host->localEndpoint());
  }
}

TEST_F(UdpConnectionTest, NoHandlerRunsAfterCancel) {
  auto host = bound();
  auto client = connected(host->localEndpoint().port);
  ASSERT_TRUE(host && client);
  std::atomic<bool> cancelled{false};
  std::atomic<int> lateCalls{0};
  client->setPathHandler([&](const PathUpdate&) {
    if (cancelled) ++lateCalls;
  });
  client->receive([&](ByteBuffer, const NetEndpoint&, const std::optional<NetError>&) {
    if (cancelled) ++lateCalls;
  });
  client->start(queue_);
  queue_.sync([&] {
    client->cancel();
    cancelled = true;
  });
  host->start(queue_);
  host->sendTo(client->localEndpoint(), ByteBuffer::copyOf(asBytes("too late")));
  client->send(ByteBuffer::copyOf(asBytes("x")), [&](const std::optional<NetError>&) { ++lateCalls; });
  queue_.sync([] {});
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_EQ(client->state(), UdpConnection::State::cancelled);
}

}  // namespace
}  // namespace tavrel
