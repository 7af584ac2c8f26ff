#include "platform/net/linux/avahi_advertiser.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/net/net_test_support.h"
#include "platform/net/linux/asio_tcp_connection.h"
#include "platform/net/linux/asio_tcp_listener.h"
#include "tests/support/child_process.h"
#include "tests/support/dns_sd_browse.h"
#include "tests/support/missing_part.h"
#include "tests/support/network_namespace.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::Recorder;
using Kind = AdvertiserEventKind;

// The client library takes its bus from the environment only.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

class LogLines {
 public:
  NetLogFunction function() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The client library reads the system bus address once per process and keeps it (until a
// shutdown no test can safely make), so every test of this program points it at the same
// place: a folder of the process's own where a test's private bus listens, or where nothing
// listens at all. Whatever test runs first, the address the library keeps is the right one.
const testing::TempDir& testBusFolder() {
  static const testing::TempDir folder;
  return folder;
}

ScopedEnvironment testBusAddress() {
  return ScopedEnvironment("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (testBusFolder() / "system_bus_socket").string());
}

ServiceAdvertisement service(std::map<std::string, std::string> txt, std::uint16_t port = 50123) {
  return {"Tavrel Net Test", "_tavrel._tcp", port, std::move(txt)};
}

TEST(AvahiAdvertiser, WithoutABusItSaysSoOnceAndHoldsTheService) {
  // No bus listens there (a bus an earlier test ran is gone with its socket).
  std::filesystem::remove(testBusFolder() / "system_bus_socket");
  auto bus = testBusAddress();
  ThreadPool pool(1);
  SerialQueue queue(pool, "quolm.tavrel.network");
  LogLines log;
  Recorder<AdvertiserEvent> events;
  {
    AvahiAdvertiser advertiser(queue, log.function());
    advertiser.setEventHandler([&](const AdvertiserEvent& event) { events.add(event); });
    advertiser.advertise(service({{"eid", "0123456789abcdef"}}));
    advertiser.advertise(service({{"eid", "0123456789abcdef"}, {"pair", "1"}}));
    ASSERT_TRUE(events.waitForCount(1));
    EXPECT_EQ(events.values().front().kind, Kind::daemonUnavailable);
    EXPECT_EQ(advertiser.advertised(), service({{"eid", "0123456789abcdef"}, {"pair", "1"}}));
  }
  queue.sync([] {});
  EXPECT_EQ(events.values().size(), 1u) << "the missing daemon is reported once";
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find("no DNS-SD daemon reachable"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("clients can still dial the address"), std::string::npos) << lines.front();
}

// --- a real daemon, contained in network namespaces

// Listens for multicast DNS on a peer's interface, as any other host on the link would.
class MdnsWatcher {
 public:
  // Must be made on a thread inside the peer's namespace.
  explicit MdnsWatcher(const std::string& interface) {
    socket_ = testing::RawSocket(::socket(AF_INET, SOCK_DGRAM, 0));
    const int yes = 1;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    ok_ = ::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    ip_mreqn membership{};
    membership.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    membership.imr_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    ok_ = ok_ && ::setsockopt(socket_.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
    reader_ = std::thread([this] { readLoop(); });
  }
  ~MdnsWatcher() {
    stop_ = true;
    reader_.join();
  }
  bool ok() const { return ok_; }
  // Packets as (source address, bytes).
  Recorder<std::pair<std::string, std::string>>& packets() { return packets_; }

 private:
  void readLoop() {
    while (!stop_) {
      pollfd fd{socket_.fd(), POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      char buffer[9000];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(socket_.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got > 0) packets_.add({inet_ntoa(from.sin_addr), std::string(buffer, static_cast<std::size_t>(got))});
    }
  }

  testing::RawSocket socket_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  Recorder<std::pair<std::string, std::string>> packets_;
  std::thread reader_;
};

TEST(AvahiInNamespaces, TheRecordReachesOtherHostsAndLeadsThemToTheListener) {
  for (const char* program : {"avahi-daemon", "avahi-browse", "dbus-daemon", "ip"}) {
    if (!testing::programPath(program)) TAVREL_MISSING_PART() << program << " is not installed (scripts/install-deps installs it)";
  }
  // The host under test and one other host on its link; multicast DNS stays between them.
  auto host = testing::NetworkNamespace::create("mdns-host");
  if (!host) TAVREL_MISSING_PART() << "no network namespaces here: " << host.error();
  auto peer = testing::NetworkNamespace::create("mdns-peer");
  if (!peer) TAVREL_MISSING_PART() << "no network namespaces here: " << peer.error();
  auto linked = (*host)->linkTo(**peer, "v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
  ASSERT_TRUE(linked.has_value()) << linked.error();

  testing::TempDir dir;
  // A socket left by a bus that ended would look like a listening one.
  std::filesystem::remove(testBusFolder() / "system_bus_socket");
  auto bus = testing::PrivateSystemBus::start(testBusFolder().path());
  ASSERT_TRUE(bus.has_value()) << bus.error();
  auto busAddress = testBusAddress();
  ASSERT_EQ(bus->address(), std::string(std::getenv("DBUS_SYSTEM_BUS_ADDRESS")));

  ThreadPool pool(2);
  SerialQueue queue(pool, "quolm.tavrel.network");
  std::shared_ptr<TcpListener> listener;
  ASSERT_TRUE((*host)->run([&] {
    auto made = AsioTcpListener::make(pool.ioContext(), {});
    if (made) listener = *made;
  }));
  ASSERT_TRUE(listener);
  Recorder<std::shared_ptr<TcpConnection>> accepted;
  listener->setNewConnectionHandler([&](std::shared_ptr<TcpConnection> connection) { accepted.add(connection); });
  listener->start(queue);

  std::unique_ptr<MdnsWatcher> watcher;
  ASSERT_TRUE((*peer)->run([&] { watcher = std::make_unique<MdnsWatcher>("v1"); }));
  ASSERT_TRUE(watcher && watcher->ok());

  // The advertiser comes first and finds no daemon on the bus...
  LogLines log;
  Recorder<AdvertiserEvent> events;
  auto advertiser = std::make_unique<AvahiAdvertiser>(queue, log.function());
  advertiser->setEventHandler([&](const AdvertiserEvent& event) { events.add(event); });
  const std::string endpointID = "4f1e0c2d9a8b7c6d5e4f30211a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3021";
  advertiser->advertise(service({{"eid", endpointID}, {"pair", "1"}}, listener->port()));
  ASSERT_TRUE(events.waitForCount(1));
  EXPECT_EQ(events.values().front().kind, Kind::daemonUnavailable);

  // ...then the daemon starts inside the host's namespace, allowed only on its link. Its pid
  // file and socket go to a /run of its own (the mount stays inside its mount namespace).
  const auto config = dir / "avahi-daemon.conf";
  std::ofstream(config) << "[server]\nhost-name=tavrel-mdns-test\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=v0\n"
                           "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                           "publish-workstation=no\n[reflector]\nenable-reflector=no\n";
  const std::string daemonCommand = "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec " +
                                    *testing::programPath("avahi-daemon") +
                                    " --no-drop-root --no-chroot --no-rlimits -f " + config.string();
  auto startDaemon = [&] {
    return testing::ChildProcess::start((*host)->inside({"sh", "-c", daemonCommand}), {bus->environment()});
  };
  // True once an event of `kind` has come after the first `seen` events.
  auto cameAfter = [&events](std::size_t seen, Kind kind) {
    return events.waitFor([seen, kind](const std::vector<AdvertiserEvent>& all) {
      for (std::size_t i = seen; i < all.size(); ++i) {
        if (all[i].kind == kind) return true;
      }
      return false;
    });
  };
  std::size_t seen = events.values().size();
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon.has_value());

  ASSERT_TRUE(cameAfter(seen, Kind::registered)) << "the daemon never took the service; log: "
                                           << ::testing::PrintToString(log.lines());
  EXPECT_EQ(events.values().back(), (AdvertiserEvent{Kind::registered, "Tavrel Net Test", "local", {}}));

  // Browsing through the daemon resolves the record: name, address on the link, port, TXT.
  auto browse = [&] {
    auto result = (*host)->exec({"avahi-browse", "-r", "-t", "-p", "_tavrel._tcp"}, {bus->environment()});
    EXPECT_EQ(result.exitCode, 0) << result.summary();
    return testing::parseBrowseOutput(result.output);
  };
  auto found = browse();
  ASSERT_EQ(found.size(), 1u) << "browse found " << found.size() << " records";
  EXPECT_EQ(found[0].interface, "v0");
  EXPECT_EQ(found[0].name, "Tavrel Net Test");
  EXPECT_EQ(found[0].address, "10.77.0.1");
  EXPECT_EQ(found[0].port, listener->port());
  EXPECT_NE(found[0].txt.find("\"eid=" + endpointID + "\""), std::string::npos) << found[0].txt;
  EXPECT_NE(found[0].txt.find("\"pair=1\""), std::string::npos) << found[0].txt;

  // The announcement went over the link: the other host heard it from the host's address.
  ASSERT_TRUE(watcher->packets().waitFor([](const std::vector<std::pair<std::string, std::string>>& packets) {
    for (const auto& [from, bytes] : packets) {
      if (from == "10.77.0.1" && bytes.find("\x07_tavrel") != std::string::npos) return true;
    }
    return false;
  })) << "no announcement of the service reached the peer";

  // The other host dials what the record says and reaches the listener.
  std::shared_ptr<TcpConnection> dialled;
  Recorder<TcpConnection::State> dialStates;
  ASSERT_TRUE((*peer)->run([&] {
    dialled = AsioTcpConnection::dial(pool.ioContext(), {found[0].address, found[0].port});
    dialled->setStateHandler([&](TcpConnection::State state, const std::optional<NetError>&) { dialStates.add(state); });
    dialled->start(queue);
  }));
  ASSERT_TRUE(dialStates.waitFor([](const std::vector<TcpConnection::State>& states) {
    return !states.empty() &&
           (states.back() == TcpConnection::State::ready || states.back() == TcpConnection::State::failed);
  }));
  EXPECT_EQ(dialStates.values().back(), TcpConnection::State::ready);
  EXPECT_TRUE(accepted.waitForCount(1));

  // Browsing reads the daemon's cache, which learns a change from the announcement that
  // follows it (a withdrawal's goodbye takes a second to expire the record): browse until
  // the change shows.
  auto browseUntil = [&](const std::function<bool(const std::vector<testing::BrowsedService>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kEventDeadline;
    std::vector<testing::BrowsedService> seen;
    do {
      seen = browse();
      if (done(seen)) break;
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
  };

  // The pairing window closes: the TXT record loses "pair".
  advertiser->advertise(service({{"eid", endpointID}}, listener->port()));
  found = browseUntil([](const std::vector<testing::BrowsedService>& seen) {
    return seen.size() == 1 && seen[0].txt.find("pair") == std::string::npos;
  });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].txt, "\"eid=" + endpointID + "\"");
  EXPECT_EQ(found[0].name, "Tavrel Net Test");
  EXPECT_EQ(found[0].port, listener->port());

  // The daemon restarts (an upgrade, a crash): the service is withdrawn with it, reported,
  // and published again, as it stands now, once the daemon is back.
  seen = events.values().size();
  daemon->stop();
  ASSERT_TRUE(cameAfter(seen, Kind::daemonUnavailable));
  seen = events.values().size();
  daemon = startDaemon();
  ASSERT_TRUE(daemon.has_value());
  ASSERT_TRUE(cameAfter(seen, Kind::registered)) << ::testing::PrintToString(log.lines());
  found = browseUntil([](const std::vector<testing::BrowsedService>& seen) { return seen.size() == 1; });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].txt, "\"eid=" + endpointID + "\"");

  advertiser->withdraw();
  EXPECT_TRUE(browseUntil([](const std::vector<testing::BrowsedService>& seen) { return seen.empty(); }).empty());

  // Everything started here ends by its own handle: the daemon by its pid, then the bus; the
  // namespaces go with their objects.
  advertiser.reset();
  daemon->stop();
  EXPECT_FALSE(daemon->running());
}

}  // namespace
}  // namespace tavrel
