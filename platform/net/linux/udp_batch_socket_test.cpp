#include "platform/net/linux/udp_batch_socket.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tavrel {
namespace {

TEST(UdpAddressTest, ReadsAndWritesTheFormsTheRelayUses) {
  struct Case {
    const char* text;
    const char* written;  // null: refused
  };
  const Case cases[] = {
      {"127.0.0.1:7842", "127.0.0.1:7842"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:10.0.0.2]:9", "10.0.0.2:9"},  // an IPv4 source on an IPv6 socket is the IPv4 peer
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:80x", nullptr},
      {"2001:db8::1:80", nullptr},  // IPv6 only in brackets
      {"localhost:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = UdpAddress::parse(c.text);
    if (!c.written) {
      EXPECT_FALSE(address);
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(address->text(), c.written);
    EXPECT_EQ(UdpAddress::parse(address->text()), address);
  }
  EXPECT_NE(UdpAddress::Hash{}(*UdpAddress::parse("1.2.3.4:5")), UdpAddress::Hash{}(*UdpAddress::parse("1.2.3.4:6")));
}

TEST(UdpBatchSocketTest, CarriesWholeBatchesBothWaysWithTheirSources) {
  auto a = UdpBatchSocket::bind("127.0.0.1", 0);
  auto b = UdpBatchSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  // More than one batch, each datagram telling its number.
  std::vector<Bytes> payloads;
  for (int i = 0; i < 150; ++i) payloads.push_back(Bytes(static_cast<std::size_t>(100 + i), static_cast<std::uint8_t>(i)));
  std::vector<UdpBatchSocket::Send> sends;
  for (const auto& payload : payloads) sends.push_back({(*b)->localAddress(), payload});
  (*a)->send(sends);
  std::set<int> seen;
  while (seen.size() < payloads.size()) {
    const auto batch = (*b)->receive(std::chrono::seconds(10));
    ASSERT_FALSE(batch.empty()) << "only " << seen.size() << " arrived";
    EXPECT_LE(batch.size(), UdpBatchSocket::kBatch);
    for (const auto& datagram : batch) {
      EXPECT_EQ(datagram.from, (*a)->localAddress());
      ASSERT_FALSE(datagram.bytes.empty());
      const int number = datagram.bytes[0];
      EXPECT_EQ(datagram.bytes.size(), static_cast<std::size_t>(100 + number));
      seen.insert(number);
    }
  }
}

TEST(UdpBatchSocketTest, AWakeEndsAWaitAndNothingIsReadForIt) {
  auto socket = UdpBatchSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(socket);
  std::thread waker([&] { (*socket)->wake(); });
  EXPECT_TRUE((*socket)->receive(std::chrono::hours(1)).empty());
  waker.join();
}

TEST(UdpBatchSocketTest, AnAddressThatIsNoIPIsRefused) {
  const auto socket = UdpBatchSocket::bind("relay.example", 0);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error(), "not an IP address: relay.example");
}

}  // namespace
}  // namespace tavrel
