// This computer's notifications on a paired phone, end to end: an application shows one on the
// session bus (notify-send, answered by a notification server of the test's own), the host
// program sees it, seals it with the phone's notification key and posts it to the push relay,
// which the reference client plays on loopback and opens with the key the host gave it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/notification_server_stand_in.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// A loopback port nobody listens on now, for the client's relay (the host must know it first).
std::uint16_t unusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

void switchForwardingOn(const std::filesystem::path& home) {
  const auto config = home / "config" / "tavrel";
  std::filesystem::create_directories(config);
  std::ofstream(config / "quolm.tavrel.json") << R"({"quolm.tavrel.notificationForwarding.enabled": true})";
}

TEST(NotificationsProgram, ANotificationShownHereOpensOnThePairedPhoneToItsTitleAndBody) {
  if (!testing::programPath("notify-send")) TAVREL_MISSING_PART() << "notify-send is not installed (package libnotify-bin)";
  testing::TempDir dir;
  auto bus = testing::PrivateSessionBus::start(dir.path());
  if (!bus) TAVREL_MISSING_PART() << bus.error();
  testing::NotificationServerStandIn server(bus->address());
  ASSERT_TRUE(server.isServing());

  const auto home = dir.path() / "home";
  switchForwardingOn(home);
  const std::uint16_t relayPort = unusedLoopbackPort();
  testing::HostProgram host(home, dir.path(),
                            {.environment = {bus->environment(),
                                             "TAVREL_PUSH_URL=http://127.0.0.1:" + std::to_string(relayPort) + "/"}});
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  ASSERT_TRUE(host.logShows("TavrelMac:notifdb watching — 0 row(s) already inside the 120s window, seeded"))
      << host.log();
  const auto identity = dir.path() / "identity";
  testing::pairNearby(host, *port, identity, dir.path() / "pair.out");

  testing::ClientProgram phone(dir.path() / "phone.out",
                               {"127.0.0.1", std::to_string(*port), "--identity", identity.string(), "--handshake",
                                "--notifications", "127.0.0.1:" + std::to_string(relayPort), "--seconds", "30"});
  ASSERT_TRUE(phone.shows("push token sent")) << phone.out() << host.log();
  ASSERT_TRUE(host.logShows("pushToken stored")) << host.log();
  ASSERT_TRUE(phone.shows("received notificationKey (sealed)")) << phone.out();

  const auto sent = testing::runCommand(
      {"notify-send", "--app-name=Mail", "--hint=string:desktop-entry:org.example.Mail", "Lunch?", "At noon\x1b[2J"},
      {bus->environment()});
  ASSERT_EQ(sent.exitCode, 0) << sent.summary();

  ASSERT_TRUE(phone.shows("notification opened: app=Mail bundle=org.example.Mail title=Lunch? body=At noon[2J"))
      << phone.out() << host.log();
  EXPECT_TRUE(phone.shows("push token matches production=false collapse=\"\"")) << phone.out();
  EXPECT_TRUE(phone.shows("push received POST /push")) << phone.out();
  EXPECT_TRUE(host.logShows("TavrelMac:notiffwd forwarding org.example.Mail to 1 device(s)")) << host.log();
  EXPECT_TRUE(host.logShows("TavrelMac:notifpush sent")) << host.log();
  // The notification server still showed it: the host only watched. The host's own notices
  // (a phone connected) went there too, and were never forwarded.
  const auto shown = server.shown();
  EXPECT_EQ(std::ranges::count(shown, std::string("Lunch?"), &testing::NotificationServerStandIn::Shown::summary), 1);
  EXPECT_EQ(phone.out().find("notification opened: app=Tavrel"), std::string::npos) << phone.out();
  // The recorded store lives in the host's data folder.
  EXPECT_TRUE(std::filesystem::exists(home / "data" / "tavrel" / "notifications.sqlite"));
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

}  // namespace
}  // namespace tavrel
