#include "platform/net/linux/asio_tcp_connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/net/net_test_support.h"
#include "platform/net/linux/asio_tcp_listener.h"
#include "tests/support/pump.h"

namespace tavrel {
namespace {

using testing::RawSocket;
using testing::Recorder;
using State = TcpConnection::State;

struct StateEvent {
  State state;
  std::optional<NetError> error;
};

std::string text(const ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Waits until `fd` holds at least `count` unread bytes (a peek that waits for all of them),
// leaving them unread; false when the deadline passes first.
bool waitForReadable(int fd, std::size_t count) {
  const timeval deadline{std::chrono::seconds(testing::kEventDeadline).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  Bytes peeked(count);
  const ssize_t got = ::recv(fd, peeked.data(), count, MSG_PEEK | MSG_WAITALL);
  return got == static_cast<ssize_t>(count);
}

// A connection dialled to a plain socket, its states, and the socket's accepted end.
struct RawPeerRig {
  Recorder<StateEvent> states;
  std::shared_ptr<TcpConnection> client;
  RawSocket peer;
};

class TcpConnectionTest : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last, after the queue and every socket.
  ThreadPool pool_{2};
  SerialQueue queue_{pool_, "quolm.tavrel.network"};

  std::shared_ptr<TcpConnection> dial(std::uint16_t port, Recorder<StateEvent>& states, TcpParameters parameters = {}) {
    auto connection = AsioTcpConnection::dial(pool_.ioContext(), NetEndpoint{"127.0.0.1", port}, parameters);
    connection->setStateHandler([&states](State state, const std::optional<NetError>& error) {
      states.add({state, error});
    });
    connection->start(queue_);
    return connection;
  }

  // Leaves `rig` ready.
  void connectToRawPeer(RawPeerRig& rig) {
    auto listener = testing::rawBound(SOCK_STREAM, 4);
    rig.client = dial(listener.localPort(), rig.states);
    rig.peer = testing::rawAccept(listener);
    ASSERT_TRUE(reached(rig.states, State::ready));
  }

  static bool reached(Recorder<StateEvent>& states, State wanted) {
    return states.waitFor([wanted](const std::vector<StateEvent>& events) {
      return !events.empty() && events.back().state == wanted;
    });
  }

  // Reads until `count` bytes arrived or the stream ended; runs a receive loop on the queue.
  ByteBuffer receiveAll(const std::shared_ptr<TcpConnection>& connection, std::size_t count) {
    Recorder<ByteBuffer> chunks;
    auto total = std::make_shared<std::size_t>(0);
    auto loop = std::make_shared<std::function<void()>>();
    *loop = [&, total, weakLoop = std::weak_ptr(loop)] {
      connection->receive(1, 65536, [&, total, weakLoop](ByteBuffer bytes, bool complete, const std::optional<NetError>& error) {
        *total += bytes.size();
        chunks.add(std::move(bytes));
        if (complete || error || *total >= count) {
          chunks.add(ByteBuffer());  // marks the end
          return;
        }
        if (auto next = weakLoop.lock()) (*next)();
      });
    };
    (*loop)();
    EXPECT_TRUE(chunks.waitFor([](const std::vector<ByteBuffer>& all) {
      return all.size() >= 2 && all.back().empty();
    }));
    Bytes joined;
    for (const auto& chunk : chunks.values()) joined.insert(joined.end(), chunk.begin(), chunk.end());
    return ByteBuffer(std::move(joined));
  }
};

TEST_F(TcpConnectionTest, DialledAndAcceptedSidesTalkBothWays) {
  // Every interface, as the host listens: an IPv4 peer must still show as plain IPv4.
  auto listener = AsioTcpListener::make(pool_.ioContext(), {});
  ASSERT_TRUE(listener.has_value()) << listener.error().description();
  ASSERT_NE((*listener)->port(), 0);
  Recorder<std::shared_ptr<TcpConnection>> accepted;
  (*listener)->setNewConnectionHandler([&](std::shared_ptr<TcpConnection> connection) { accepted.add(connection); });
  (*listener)->start(queue_);

  Recorder<StateEvent> clientStates;
  auto client = dial((*listener)->port(), clientStates);
  ASSERT_TRUE(reached(clientStates, State::ready));
  EXPECT_EQ(clientStates.values().front().state, State::preparing);
  ASSERT_TRUE(accepted.waitForCount(1));
  auto server = accepted.values().front();
  EXPECT_EQ(server->state(), State::setup);
  Recorder<StateEvent> serverStates;
  server->setStateHandler([&](State state, const std::optional<NetError>& error) { serverStates.add({state, error}); });
  server->start(queue_);
  ASSERT_TRUE(reached(serverStates, State::ready));

  ASSERT_TRUE(server->remoteEndpoint().has_value());
  EXPECT_EQ(server->remoteEndpoint()->host, "127.0.0.1");
  EXPECT_EQ(server->remoteEndpoint()->port, client->localEndpoint()->port);
  EXPECT_EQ(client->remoteEndpoint(), (NetEndpoint{"127.0.0.1", (*listener)->port()}));

  client->send(ByteBuffer::copyOf(asBytes("hello host")));
  EXPECT_EQ(text(receiveAll(server, 10)), "hello host");
  server->send(ByteBuffer::copyOf(asBytes("hello client")));
  EXPECT_EQ(text(receiveAll(client, 12)), "hello client");
}

TEST_F(TcpConnectionTest, AHostNameIsLookedUpAndEachOfItsAddressesTried) {
  // "localhost" may name ::1 before 127.0.0.1; only the latter listens here.
  auto listener = testing::rawBound(SOCK_STREAM, 4);
  auto connection = AsioTcpConnection::dial(pool_.ioContext(), NetEndpoint{"localhost", listener.localPort()});
  Recorder<StateEvent> states;
  connection->setStateHandler([&](State state, const std::optional<NetError>& error) { states.add({state, error}); });
  connection->start(queue_);
  ASSERT_TRUE(reached(states, State::ready));
  EXPECT_EQ(connection->remoteEndpoint(), (NetEndpoint{"127.0.0.1", listener.localPort()}));
}

TEST_F(TcpConnectionTest, SendsCompleteInOrderAndEveryByteArrives) {
  auto listener = testing::rawBound(SOCK_STREAM, 4);
  Recorder<StateEvent> states;
  auto client = dial(listener.localPort(), states);
  // Queued before the connection is ready: they must wait for it, not fail.
  Recorder<int> completions;
  Bytes expected;
  constexpr int kSends = 120;
  for (int i = 0; i < kSends; ++i) {
    // Small frames mixed with large ones, so that gathered writes split sends across calls.
    auto bytes = testing::patternBytes(i % 7 == 0 ? 70000 + i : 1 + i * 13, i);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    client->send(ByteBuffer(std::move(bytes)), [&completions, i](const std::optional<NetError>& error) {
      completions.add(error ? -1 : i);
    });
  }
  auto peer = testing::rawAccept(listener);
  const Bytes received = testing::readExactly(peer.fd(), expected.size());
  ASSERT_TRUE(completions.waitForCount(kSends));

  EXPECT_TRUE(received == expected) << "bytes were lost, reordered or damaged";
  std::vector<int> order = completions.values();
  for (int i = 0; i < kSends; ++i) ASSERT_EQ(order[i], i) << "completion out of order";
}

// Frames sent while a task of the connection's own queue runs wait for the task to end and
// leave together; a frame sent from another thread onto an idle connection leaves at once, and
// a long burst leaves in pieces (of 16 KiB) while the task still runs.
TEST_F(TcpConnectionTest, SendsFromTheOwnersQueueLeaveTogetherWhenItsTaskEnds) {
  RawPeerRig rig;
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(rig));
  auto& [states, client, peer] = rig;

  Bytes expected;
  auto sendPattern = [&](std::size_t size, std::uint32_t seed) {
    Bytes bytes = testing::patternBytes(size, seed);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    client->send(ByteBuffer(std::move(bytes)));
  };
  std::size_t heldInTask = 0;
  queue_.sync([&] {
    for (std::uint32_t i = 0; i < 10; ++i) sendPattern(100, i);
    heldInTask = client->sendQueue()->pendingBytes;
  });
  EXPECT_EQ(heldInTask, 1000u) << "written before the task ended";
  // Read here, the frames have left: the connection is idle again.
  EXPECT_TRUE(testing::readExactly(peer.fd(), expected.size()) == expected);

  sendPattern(100, 10);
  EXPECT_EQ(client->sendQueue()->pendingBytes, 0u) << "a send from another thread waited";

  // Most of an 80 KiB burst reaches the peer while the task that sends it still runs.
  bool burstLeft = false;
  queue_.sync([&] {
    for (std::uint32_t i = 0; i < 80; ++i) sendPattern(1024, 20 + i);
    burstLeft = waitForReadable(peer.fd(), 100 + 64 * 1024);
  });
  EXPECT_TRUE(burstLeft) << "a large burst waited for the end of the task";

  const Bytes received = testing::readExactly(peer.fd(), expected.size() - 1000);
  EXPECT_TRUE(received == Bytes(expected.begin() + 1000, expected.end())) << "bytes were lost, reordered or damaged";
}

// A goodbye sent from the connection's queue just before the same task closes it still leaves.
TEST_F(TcpConnectionTest, FramesSentJustBeforeCancelInTheSameTaskStillLeave) {
  RawPeerRig rig;
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(rig));
  auto& [states, client, peer] = rig;
  queue_.sync([&] {
    client->send(ByteBuffer::copyOf(asBytes("good")));
    client->send(ByteBuffer::copyOf(asBytes("bye")));
    client->cancel();
  });
  // The peer reads the frames, then the end of the stream.
  EXPECT_EQ(text(ByteBuffer(testing::readExactly(peer.fd(), 100))), "goodbye");
}

TEST_F(TcpConnectionTest, ReceiveHonoursItsBoundsAndReportsTheEndOfTheStream) {
  RawPeerRig rig;
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(rig));
  auto& [states, client, peer] = rig;

  struct Outcome {
    std::string bytes;
    bool complete;
    bool failed;
  };
  Recorder<Outcome> outcomes;
  auto record = [&outcomes](ByteBuffer bytes, bool complete, const std::optional<NetError>& error) {
    outcomes.add({text(bytes), complete, error.has_value()});
  };
  // At least 4 and at most 6 out of 10 ready bytes; the minimum of the second is waited for
  // across two writes; the stream then ends inside the third, whose few bytes still arrive.
  testing::writeAll(peer.fd(), asBytes("0123456789"));
  client->receive(4, 6, record);
  ASSERT_TRUE(outcomes.waitForCount(1));
  client->receive(6, 100, record);
  client->receive(10, 100, record);
  client->receive(1, 100, record);
  testing::writeAll(peer.fd(), asBytes("ab"));
  testing::writeAll(peer.fd(), asBytes("cd"));
  testing::writeAll(peer.fd(), asBytes("xyz"));
  ::shutdown(peer.fd(), SHUT_WR);
  ASSERT_TRUE(outcomes.waitForCount(4));

  auto got = outcomes.values();
  EXPECT_EQ(got[0].bytes, "012345");
  EXPECT_FALSE(got[0].complete);
  EXPECT_EQ(got[1].bytes.substr(0, 6), "6789ab");
  EXPECT_GE(got[1].bytes.size(), 6u);
  std::string rest = got[1].bytes.substr(6) + got[2].bytes;
  EXPECT_EQ(rest, "cdxyz");
  EXPECT_TRUE(got[2].complete);
  EXPECT_EQ(got[3].bytes, "");
  EXPECT_TRUE(got[3].complete);
  for (const auto& outcome : got) EXPECT_FALSE(outcome.failed);
  // The end of the stream is not a failure of the connection.
  EXPECT_EQ(client->state(), State::ready);
}

// Reads land in storage that is handed over as it is when well filled and copied out when
// short; either way every buffer keeps its bytes while later reads go on.
TEST_F(TcpConnectionTest, BuffersFromLargeAndShortReadsKeepTheirBytes) {
  RawPeerRig rig;
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(rig));
  auto& [states, client, peer] = rig;
  constexpr std::size_t kMaximum = 1 << 20;
  Bytes expected;
  std::atomic<std::size_t> received{0};
  std::thread writer([&, fd = peer.fd()] {
    // Bulk pieces between one-byte ones; each one-byte piece is read before the next piece is
    // written, so that short reads happen too.
    for (int i = 0; i < 24; ++i) {
      const Bytes piece = testing::patternBytes(i % 3 == 0 ? 1 : 300'000 + i, i);
      expected.insert(expected.end(), piece.begin(), piece.end());
      testing::writeAll(fd, piece);
      if (i % 3 == 0) testing::waitUntil([&, written = expected.size()] { return received.load() == written; });
    }
    ::shutdown(fd, SHUT_WR);
  });
  Recorder<ByteBuffer> buffers;
  auto loop = std::make_shared<std::function<void()>>();
  *loop = [&, weakLoop = std::weak_ptr(loop)] {
    client->receive(1, kMaximum, [&, weakLoop](ByteBuffer bytes, bool complete, const std::optional<NetError>& error) {
      EXPECT_LE(bytes.size(), kMaximum);
      received.fetch_add(bytes.size());
      if (!bytes.empty()) buffers.add(std::move(bytes));
      if (complete || error) {
        buffers.add(ByteBuffer());
        return;
      }
      if (auto next = weakLoop.lock()) (*next)();
    });
  };
  (*loop)();
  ASSERT_TRUE(buffers.waitFor([](const std::vector<ByteBuffer>& all) { return !all.empty() && all.back().empty(); }));
  writer.join();
  Bytes joined;
  for (const auto& buffer : buffers.values()) joined.insert(joined.end(), buffer.begin(), buffer.end());
  EXPECT_TRUE(joined == expected) << "a handed-over buffer changed or bytes were lost";
}

TEST_F(TcpConnectionTest, DialFailuresCarryTheirCause) {
  // A port that is bound but not listening answers with a reset: refused at once.
  auto closedPort = testing::rawBound(SOCK_STREAM);
  // A listener with a full accept queue drops further handshakes, so a dial never connects.
  auto fullListener = testing::rawBound(SOCK_STREAM, 0);
  auto filler = testing::rawConnect(fullListener.localPort());

  struct Case {
    const char* name;
    std::uint16_t port;
    std::errc expected;
  };
  const Case cases[] = {
      {"refused", closedPort.localPort(), std::errc::connection_refused},
      {"timed out", fullListener.localPort(), std::errc::timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpParameters parameters;
    parameters.connectionTimeoutSeconds = 0.3;
    Recorder<StateEvent> states;
    auto connection = dial(c.port, states, parameters);
    ASSERT_TRUE(reached(states, State::failed));
    const auto last = states.values().back();
    ASSERT_TRUE(last.error.has_value());
    EXPECT_TRUE(last.error->is(c.expected)) << last.error->description();
    // Work asked of a failed connection is answered with its error, not dropped.
    Recorder<std::optional<NetError>> sendResults;
    connection->send(ByteBuffer::copyOf(asBytes("x")), [&](const std::optional<NetError>& error) { sendResults.add(error); });
    ASSERT_TRUE(sendResults.waitForCount(1));
    EXPECT_EQ(sendResults.values().front(), last.error);
    EXPECT_FALSE(connection->unsentBytes().has_value());
  }
}

TEST_F(TcpConnectionTest, PeerResetFailsTheConnectionAndItsPendingReceive) {
  RawPeerRig rig;
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(rig));
  auto& [states, client, peer] = rig;
  Recorder<std::optional<NetError>> receiveErrors;
  client->receive(1, 100, [&](ByteBuffer, bool, const std::optional<NetError>& error) { receiveErrors.add(error); });

  const linger abortive{1, 0};  // close with a reset instead of a clean end
  ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  peer.reset();

  ASSERT_TRUE(reached(states, State::failed));
  ASSERT_TRUE(receiveErrors.waitForCount(1));
  ASSERT_TRUE(receiveErrors.values().front().has_value());
  EXPECT_TRUE(receiveErrors.values().front()->is(std::errc::connection_reset));
  EXPECT_EQ(states.values().back().error, receiveErrors.values().front());
}

TEST_F(TcpConnectionTest, NoHandlerRunsAfterCancel) {
  RawPeerRig rig;
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(rig));
  auto& [states, client, peer] = rig;

  // Handlers run on the queue, as does the cancel below: a call after it is a late one.
  std::atomic<bool> cancelled{false};
  std::atomic<int> lateCalls{0};
  auto noteCall = [&] {
    if (cancelled) ++lateCalls;
  };
  client->receive(1, 100, [&](ByteBuffer, bool, const std::optional<NetError>&) { noteCall(); });
  // Sends stuck behind a reader that never reads: their completions are pending at cancel.
  for (int i = 0; i < 64; ++i) {
    client->send(ByteBuffer(testing::patternBytes(256 * 1024, i)), [&](const std::optional<NetError>&) { noteCall(); });
  }
  queue_.sync([&] {
    client->cancel();
    cancelled = true;
  });
  EXPECT_EQ(client->state(), State::cancelled);

  // The socket is closed: the peer sees the stream end (after whatever had been sent).
  char sink[65536];
  while (::read(peer.fd(), sink, sizeof sink) > 0) {
  }
  queue_.sync([] {});  // anything posted before the close has had its turn
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_EQ(states.values().back().state, State::ready) << "cancel() is not reported to its caller";

  // Later calls are ignored quietly.
  client->send(ByteBuffer::copyOf(asBytes("late")), [&](const std::optional<NetError>&) { noteCall(); });
  client->receive(1, 10, [&](ByteBuffer, bool, const std::optional<NetError>&) { noteCall(); });
  queue_.sync([] {});
  EXPECT_EQ(lateCalls.load(), 0);
}

TEST_F(TcpConnectionTest, DroppingTheLastReferenceInsideAHandlerClosesTheConnection) {
  auto listener = testing::rawBound(SOCK_STREAM, 4);
  auto holder = std::make_shared<std::shared_ptr<TcpConnection>>();
  *holder = AsioTcpConnection::dial(pool_.ioContext(), NetEndpoint{"127.0.0.1", listener.localPort()});
  TcpConnection* raw = holder->get();
  std::atomic<bool> dropped{false};
  raw->setStateHandler([holder, &dropped](State state, const std::optional<NetError>&) {
    if (state == State::ready) {
      holder->reset();  // the connection is destroyed while this handler runs
      dropped = true;
    }
  });
  raw->start(queue_);
  auto peer = testing::rawAccept(listener);
  char byte;
  EXPECT_EQ(::read(peer.fd(), &byte, 1), 0) << "the peer sees the stream end";
  queue_.sync([] {});
  EXPECT_TRUE(dropped.load());
}

TEST_F(TcpConnectionTest, OptionsReachBothEndsSockets) {
  struct Case {
    const char* name;
    TcpParameters parameters;
  };
  TcpParameters signaling;
  signaling.trafficClass = TrafficClass::signaling;
  TcpParameters custom;
  custom.noDelay = false;
  custom.keepaliveIdleSeconds = 7;
  custom.keepaliveIntervalSeconds = 3;
  custom.keepaliveCount = 4;
  custom.trafficClass = TrafficClass::background;
  custom.notSentLowWaterBytes = 262'144;
  const Case cases[] = {{"control defaults with signaling class", signaling}, {"custom", custom}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpListener::Options options;
    options.host = "127.0.0.1";
    options.parameters = c.parameters;
    auto listener = AsioTcpListener::make(pool_.ioContext(), options);
    ASSERT_TRUE(listener.has_value());
    Recorder<std::shared_ptr<TcpConnection>> accepted;
    (*listener)->setNewConnectionHandler([&](std::shared_ptr<TcpConnection> connection) { accepted.add(connection); });
    (*listener)->start(queue_);
    Recorder<StateEvent> states;
    auto client = dial((*listener)->port(), states, c.parameters);
    ASSERT_TRUE(reached(states, State::ready));
    ASSERT_TRUE(accepted.waitForCount(1));

    for (const auto& connection : {client, accepted.values().front()}) {
      const auto options = connection->socketOptions();
      ASSERT_TRUE(options.has_value());
      EXPECT_EQ(options->noDelay, c.parameters.noDelay);
      EXPECT_TRUE(options->keepalive);
      EXPECT_EQ(options->keepaliveIdleSeconds, c.parameters.keepaliveIdleSeconds);
      EXPECT_EQ(options->keepaliveIntervalSeconds, c.parameters.keepaliveIntervalSeconds);
      EXPECT_EQ(options->keepaliveCount, c.parameters.keepaliveCount);
      EXPECT_EQ(options->typeOfService, static_cast<int>(c.parameters.trafficClass));
      if (c.parameters.notSentLowWaterBytes) {
        EXPECT_EQ(options->notSentLowWaterBytes, *c.parameters.notSentLowWaterBytes);
      }
    }
  }
}

TEST_F(TcpConnectionTest, UnsentBytesGrowBehindAStalledReaderAndFallToZeroOnceItDrains) {
  // A small receive buffer keeps the peer's window small while it does not read.
  auto listener = testing::rawBound(SOCK_STREAM, 4, 16384);
  Recorder<StateEvent> states;
  auto client = dial(listener.localPort(), states);
  auto peer = testing::rawAccept(listener);
  ASSERT_TRUE(reached(states, State::ready));
  EXPECT_EQ(client->unsentBytes(), 0u);

  constexpr std::size_t kChunk = 256 * 1024;
  constexpr int kChunks = 32;  // 8 MiB: more than the kernel buffers at both ends hold
  Recorder<int> completions;
  for (int i = 0; i < kChunks; ++i) {
    client->send(ByteBuffer(testing::patternBytes(kChunk, i)), [&](const std::optional<NetError>& error) {
      completions.add(error ? 1 : 0);
    });
  }
  // Once the peer's window is shut, the kernel itself holds bytes it cannot send.
  std::optional<TcpSendQueue> stalled;
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventDeadline;
  do {
    stalled = client->sendQueue();
    if (stalled && stalled->unsentBytes > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(stalled.has_value());
  EXPECT_GT(stalled->unsentBytes, 0u);
  EXPECT_GT(stalled->pendingBytes + stalled->unsentBytes, 1024u * 1024u);
  EXPECT_GT(stalled->sendBufferBytes, 0u);
  EXPECT_GE(stalled->unacknowledgedBytes, stalled->unsentBytes);
  EXPECT_LE(*client->unsentBytes(), kChunk * kChunks);

  const Bytes drained = testing::readExactly(peer.fd(), kChunk * kChunks);
  ASSERT_EQ(drained.size(), kChunk * kChunks);
  ASSERT_TRUE(completions.waitForCount(kChunks));
  // Every byte reached the peer, so none can be waiting to leave.
  EXPECT_EQ(client->unsentBytes(), 0u);
}

}  // namespace
}  // namespace tavrel
