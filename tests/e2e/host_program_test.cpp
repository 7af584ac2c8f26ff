// The host program on a test network: it runs inside a network namespace with its own DNS-SD
// daemon, advertises itself there, and a device on the other end of the link finds it by
// browsing and talks to it over the control connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tcp_message_framer.h"
#include "tests/support/child_process.h"
#include "tests/support/folder_watch.h"
#include "tests/support/dns_sd_browse.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/network_namespace.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// The TXT record as browsing prints it holds an "eid=" entry of 64 lowercase hex digits.
bool hasEndpointTxt(const std::string& txt) {
  const std::string prefix = "\"eid=";
  const auto at = txt.find(prefix);
  if (at == std::string::npos || txt.size() < at + prefix.size() + 65) return false;
  const std::string digits = txt.substr(at + prefix.size(), 64);
  return digits.find_first_not_of("0123456789abcdef") == std::string::npos && txt[at + prefix.size() + 64] == '"';
}

using testing::BrowsedService;
using testing::readFile;

// A blocking control connection from the device's side: frames out, frames in.
class DeviceSocket {
 public:
  bool connect(const std::string& address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~DeviceSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(const TavrelMessage& message) {
    const Bytes frame = TavrelBinaryCodec::encodeWithLengthPrefix(message);
    return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // The next message, or none after the deadline or the end of the stream.
  std::optional<TavrelMessage> receive(std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (pending_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::uint8_t buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      auto frames = framer_.append(ByteView(buffer, static_cast<std::size_t>(got)));
      if (!frames) return std::nullopt;
      for (auto& frame : *frames) pending_.push_back(std::move(frame));
    }
    auto decoded = TavrelBinaryCodec::decode(pending_.front());
    pending_.erase(pending_.begin());
    if (!decoded) return std::nullopt;
    return *decoded;
  }

 private:
  int fd_ = -1;
  TCPMessageFramer framer_{16 * 1024 * 1024};
  std::vector<ByteBuffer> pending_;
};

TEST(HostProgram, AdvertisesOnTheLinkAndAnswersADevice) {
  for (const char* program : {"avahi-daemon", "avahi-browse", "dbus-daemon", "ip"}) {
    if (!testing::programPath(program)) TAVREL_MISSING_PART() << program << " is not installed (scripts/install-deps installs it)";
  }
  auto host = testing::NetworkNamespace::create("host-prog");
  if (!host) TAVREL_MISSING_PART() << "no network namespaces here: " << host.error();
  auto device = testing::NetworkNamespace::create("host-dev");
  if (!device) TAVREL_MISSING_PART() << "no network namespaces here: " << device.error();
  auto linked = (*host)->linkTo(**device, "v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
  ASSERT_TRUE(linked.has_value()) << linked.error();

  testing::TempDir dir;
  auto bus = testing::PrivateSystemBus::start(dir.path());
  ASSERT_TRUE(bus.has_value()) << bus.error();

  // The daemon is allowed on the link only, with a /run of its own.
  const auto config = dir / "avahi-daemon.conf";
  std::ofstream(config) << "[server]\nhost-name=tavrel-host-test\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=v0\n"
                           "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                           "publish-workstation=no\n[reflector]\nenable-reflector=no\n";
  auto daemon = testing::ChildProcess::start(
      (*host)->inside({"sh", "-c",
                       "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec " +
                           *testing::programPath("avahi-daemon") + " --no-drop-root --no-chroot --no-rlimits -f " +
                           config.string()}),
      {bus->environment()});
  ASSERT_TRUE(daemon.has_value());

  const auto log = dir / "host.log";
  std::filesystem::create_directories(dir / "home");
  auto hostProgram = testing::ChildProcess::start(
      (*host)->inside({"sh", "-c", std::string("exec ") + TAVREL_HOST_PROGRAM + " --headless 2>" + log.string()}),
      {bus->environment(), "TAVREL_HOME=" + (dir / "home").string(), "TAVREL_LOG_STDERR=1"});
  ASSERT_TRUE(hostProgram.has_value());

  // Every wait below is woken by what the programs write into the test's folder.
  const testing::FolderWatch watch(dir.path());
  const auto port = watch.until([&] { return testing::listeningPort(readFile(log)); }, testing::kProgramWait);
  ASSERT_TRUE(port) << "host log:\n" << readFile(log);
  ASSERT_TRUE(watch.until([&] { return readFile(log).find("TavrelMac: Bonjour registered") != std::string::npos; },
                          std::chrono::seconds(20)))
      << "host log:\n" << readFile(log);

  // Browsing on the host's link finds the record, with the host's endpoint identifier. The
  // browser keeps running and prints each resolution as it comes.
  const auto browsed = dir / "browse.out";
  auto browser = testing::ChildProcess::start(
      (*host)->inside({"sh", "-c", "exec avahi-browse -r -p _tavrel._tcp >" + browsed.string()}), {bus->environment()});
  ASSERT_TRUE(browser.has_value());
  auto found = watch.until([&]() -> std::optional<BrowsedService> {
    std::string lines = readFile(browsed);
    lines.resize(lines.rfind('\n') == std::string::npos ? 0 : lines.rfind('\n') + 1);  // whole lines only
    auto services = testing::parseBrowseOutput(lines);
    if (services.empty()) return std::nullopt;
    return services.front();
  }, std::chrono::seconds(20));
  browser->stop();
  ASSERT_TRUE(found) << "host log:\n" << readFile(log);
  // The name is the one the host says it registered (the machine's own name).
  std::string text = readFile(log);
  const std::string registered = "TavrelMac: Bonjour registered ";
  const auto nameAt = text.find(registered) + registered.size();
  EXPECT_EQ(found->name, text.substr(nameAt, text.find("._tavrel._tcp", nameAt) - nameAt));
  EXPECT_FALSE(found->name.empty());
  EXPECT_EQ(found->address, "10.77.0.1");
  EXPECT_EQ(found->port, *port);
  EXPECT_TRUE(hasEndpointTxt(found->txt)) << found->txt;
  // The first start with nothing paired opens the pairing window, and the record says so.
  EXPECT_NE(found->txt.find("\"pair=1\""), std::string::npos) << found->txt;

  // A device on the other end of the link dials what the record says.
  std::optional<TavrelMessage> answer;
  std::optional<TavrelMessage> heartbeat;
  ASSERT_TRUE((*device)->run([&] {
    DeviceSocket socket;
    if (!socket.connect(found->address, found->port)) {
      ADD_FAILURE() << "could not connect to " << found->address << ":" << found->port << ": " << std::strerror(errno);
      return;
    }
    // No capabilities: an unproven device is refused at once; the host's lanHello, which
    // opens the session handshake, is passed over.
    socket.send(msg::Ping{});
    auto next = [&](std::chrono::seconds deadline) {
      auto message = socket.receive(deadline);
      while (message && message->is<msg::LanHello>()) message = socket.receive(deadline);
      return message;
    };
    answer = next(std::chrono::seconds(20));
    heartbeat = next(std::chrono::seconds(5));  // the host's own ping, 2 s on
  }));
  ASSERT_TRUE(answer) << "host log:\n" << readFile(log);
  EXPECT_TRUE(answer->is<msg::Pong>());
  ASSERT_TRUE(heartbeat);
  EXPECT_TRUE(heartbeat->is<msg::Ping>());

  hostProgram->stop();
  text = readFile(log);
  EXPECT_NE(text.find(" accept (peers=1)"), std::string::npos) << text;
  EXPECT_NE(text.find("host stopping on signal 15"), std::string::npos) << text;
  EXPECT_NE(text.find("hosting stopped — every client ended, transports stopped"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavrel
