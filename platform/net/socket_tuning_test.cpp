#include "platform/net/socket_tuning.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "tests/support/posix_loopback.h"

namespace tavrel {
namespace {

using testing::LoopbackListener;
using testing::LoopbackTcpPair;
using testing::ScopedFd;

SocketTuning controlTuning(SocketServiceClass serviceClass) {
  return {true, true, 5, 5, 3, serviceClass};
}

TEST(SocketTuning, OptionsReadBackFromTheKernelOnConnectedAndListeningSockets) {
  LoopbackTcpPair pair;
  LoopbackListener listener;
  for (int fd : {pair.sender.get(), pair.receiver.get(), listener.fd.get()}) {
    for (auto serviceClass : {SocketServiceClass::signaling, SocketServiceClass::background}) {
      const SocketTuning tuning = controlTuning(serviceClass);
      ASSERT_TRUE(applySocketTuning(fd, tuning));
      EXPECT_EQ(readSocketTuning(fd), tuning);
    }
  }
  // Turning them off again.
  const SocketTuning plain;
  ASSERT_TRUE(applySocketTuning(pair.sender.get(), plain));
  EXPECT_EQ(readSocketTuning(pair.sender.get()), plain);
}

TEST(SocketTuning, DatagramSocketsTakeOnlyTheTrafficClass) {
  ScopedFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  SocketTuning tuning = controlTuning(SocketServiceClass::interactiveVideo);
  ASSERT_TRUE(applySocketTuning(udp.get(), tuning));
  auto read = readSocketTuning(udp.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->serviceClass, SocketServiceClass::interactiveVideo);
  EXPECT_FALSE(read->noDelay);
  EXPECT_FALSE(read->keepAlive);

  ScopedFd udp6(::socket(AF_INET6, SOCK_DGRAM, 0));
  if (udp6.get() < 0) GTEST_SKIP() << "no IPv6 sockets here";
  ASSERT_TRUE(applySocketTuning(udp6.get(), tuning));
  EXPECT_EQ(readSocketTuning(udp6.get())->serviceClass, SocketServiceClass::interactiveVideo);
}

TEST(SocketTuning, DscpValuesOfTheServiceClasses) {
  EXPECT_EQ(dscpOf(SocketServiceClass::bestEffort), 0);
  EXPECT_EQ(dscpOf(SocketServiceClass::signaling), 40);
  EXPECT_EQ(dscpOf(SocketServiceClass::interactiveVideo), 34);
  EXPECT_EQ(dscpOf(SocketServiceClass::background), 8);
}

TEST(SocketTuning, BadDescriptorNamesTheFailingStep) {
  auto result = applySocketTuning(-1, controlTuning(SocketServiceClass::signaling));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, EBADF);
  EXPECT_FALSE(result.error().description().empty());
}

TEST(SocketTuning, ConnectWithTimeoutReachesAListenerAndReportsARefusal) {
  LoopbackListener listener;
  ScopedFd dial(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(connectWithTimeout(dial.get(), reinterpret_cast<const sockaddr*>(&listener.address),
                                 sizeof listener.address, 10.0));
  ScopedFd accepted = listener.accept();
  EXPECT_GE(accepted.get(), 0);
  // The socket is back in blocking mode.
  EXPECT_EQ(::fcntl(dial.get(), F_GETFL) & O_NONBLOCK, 0);

  sockaddr_in closed = listener.address;
  listener.fd.reset();  // nobody listens on that port any more
  ScopedFd refused(::socket(AF_INET, SOCK_STREAM, 0));
  auto result =
      connectWithTimeout(refused.get(), reinterpret_cast<const sockaddr*>(&closed), sizeof closed, 10.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ECONNREFUSED);
}

}  // namespace
}  // namespace tavrel
