#include "platform/net/linux/asio_tcp_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/net/net_test_support.h"

namespace tavrel {
namespace {

using testing::Recorder;

class TcpListenerTest : public ::testing::Test {
 protected:
  ThreadPool pool_{2};
  SerialQueue queue_{pool_, "quolm.tavrel.network"};

  std::shared_ptr<TcpListener> listen(std::uint16_t port, Recorder<TcpListener::State>& states,
                                      Recorder<std::shared_ptr<TcpConnection>>& accepted) {
    TcpListener::Options options;
    options.host = "127.0.0.1";
    options.port = port;
    auto made = AsioTcpListener::make(pool_.ioContext(), options);
    EXPECT_TRUE(made.has_value()) << made.error().description();
    if (!made) return nullptr;
    auto listener = *made;
    listener->setStateHandler([&states](TcpListener::State state, const std::optional<NetError>&) { states.add(state); });
    listener->setNewConnectionHandler([&accepted](std::shared_ptr<TcpConnection> connection) { accepted.add(connection); });
    listener->start(queue_);
    return listener;
  }
};

TEST_F(TcpListenerTest, MakeReportsWhyItCannotListen) {
  auto taken = testing::rawBound(SOCK_STREAM, 4);
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::errc expected;
  };
  const Case cases[] = {
      {"port in use", "127.0.0.1", taken.localPort(), std::errc::address_in_use},
      {"port in use on every interface", "", taken.localPort(), std::errc::address_in_use},
      {"not an address", "host.example", 0, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpListener::Options options;
    options.host = c.host;
    options.port = c.port;
    auto made = AsioTcpListener::make(pool_.ioContext(), options);
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().is(c.expected)) << made.error().description();
  }
}

TEST_F(TcpListenerTest, CancelStopsAdmissionButAcceptedConnectionsLiveOn) {
  Recorder<TcpListener::State> states;
  Recorder<std::shared_ptr<TcpConnection>> accepted;
  auto listener = listen(0, states, accepted);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(states.waitForCount(1));
  EXPECT_EQ(states.values().front(), TcpListener::State::ready);
  const std::uint16_t port = listener->port();

  auto first = testing::rawConnect(port);
  ASSERT_TRUE(accepted.waitForCount(1));
  auto server = accepted.values().front();
  Recorder<ByteBuffer> received;
  server->receive(5, 5, [&](ByteBuffer bytes, bool, const std::optional<NetError>&) { received.add(bytes); });
  server->start(queue_);

  queue_.sync([&] { listener->cancel(); });
  EXPECT_EQ(listener->state(), TcpListener::State::cancelled);

  // The port no longer admits anyone...
  testing::RawSocket late(::socket(AF_INET, SOCK_STREAM, 0));
  auto address = testing::loopback(port);
  EXPECT_NE(::connect(late.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // ...while the connection it accepted carries on.
  testing::writeAll(first.fd(), asBytes("still"));
  ASSERT_TRUE(received.waitForCount(1));
  EXPECT_EQ(received.values().front(), ByteBuffer::copyOf(asBytes("still")));

  queue_.sync([] {});
  EXPECT_EQ(accepted.values().size(), 1u);
  EXPECT_EQ(states.values().size(), 1u) << "cancel() is not reported to its caller";

  // A listener made again on the same port, as a restart does, binds at once.
  Recorder<TcpListener::State> restartStates;
  Recorder<std::shared_ptr<TcpConnection>> restartAccepted;
  auto restarted = listen(port, restartStates, restartAccepted);
  ASSERT_TRUE(restarted);
  auto second = testing::rawConnect(port);
  EXPECT_TRUE(restartAccepted.waitForCount(1));
}

TEST_F(TcpListenerTest, AConnectionNobodyKeepsIsClosed) {
  auto made = AsioTcpListener::make(pool_.ioContext(), {.host = "127.0.0.1"});
  ASSERT_TRUE(made.has_value());
  auto listener = *made;
  std::atomic<int> offered{0};
  // An owner that refuses a dial simply lets the connection go.
  listener->setNewConnectionHandler([&](std::shared_ptr<TcpConnection>) { ++offered; });
  listener->start(queue_);

  auto client = testing::rawConnect(listener->port());
  char byte;
  EXPECT_EQ(::read(client.fd(), &byte, 1), 0) << "the dialler sees the stream end";
  EXPECT_EQ(offered.load(), 1);
}

}  // namespace
}  // namespace tavrel
