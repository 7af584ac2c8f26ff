#include "platform/net/tcp_socket_metrics.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/posix_loopback.h"

namespace tavrel {
namespace {

using testing::LoopbackListener;
using testing::LoopbackTcpPair;
using testing::ScopedFd;

TEST(TcpSocketMetrics, NoFigureForWhatIsNotAConnectedTcpSocket) {
  ScopedFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  LoopbackListener listener;
  for (int fd : {-1, udp.get(), listener.fd.get()}) {
    EXPECT_EQ(unsentBytes(fd), std::nullopt) << fd;
    EXPECT_EQ(unacknowledgedBytes(fd), std::nullopt) << fd;
  }
}

TEST(TcpSocketMetrics, QueueFiguresGrowWhileTheReaderStallsAndEmptyOnceItDrains) {
  LoopbackTcpPair pair(64 * 1024);
  EXPECT_EQ(unsentBytes(pair.sender.get()), 0);
  EXPECT_EQ(unacknowledgedBytes(pair.sender.get()), 0);

  const std::size_t queued = pair.fillUntilFull();
  const auto unsent = unsentBytes(pair.sender.get());
  const auto unacknowledged = unacknowledgedBytes(pair.sender.get());
  ASSERT_TRUE(unsent && unacknowledged);
  EXPECT_GT(*unsent, 0);
  EXPECT_GE(*unacknowledged, *unsent);
  EXPECT_LE(*unacknowledged, static_cast<std::int64_t>(queued));

  ASSERT_TRUE(pair.drain(queued));
  EXPECT_EQ(unsentBytes(pair.sender.get()), 0);
}

}  // namespace
}  // namespace tavrel
