// The host program against hostile diallers on loopback: connections that keep re-dialling
// and never say a word, from one address and from four. A paired phone still arms through
// the flood and at once after it, a stop signal ends the host in time, a connection that has
// proved nothing costs the host next to no memory, and no kind of log line a peer can cause
// runs past its budget.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/program_device.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/dial_flood.h"
#include "tests/support/posix_loopback.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::DialFlood;

class Host : public testing::HostProgram {
 public:
  explicit Host(const std::filesystem::path& folder) : HostProgram(folder / "home", folder) {}
};

using Steady = std::chrono::steady_clock;

double secondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// Waits (bounded) until the flood has made `dials`.
bool floodReached(const DialFlood& flood, std::uint64_t dials) {
  return testing::waitUntil([&] { return flood.dials() >= dials; }, 60s);
}

class AdmissionProgram : public ::testing::Test {
 protected:
  // Pairs the identity nearby, answering on the host's terminal.
  void pair(Host& host, std::uint16_t port) {
    testing::pairNearby(host, port, identity, dir.path() / "pair.out");
  }

  // One try of the paired phone: dials, runs the handshake and is armed within `deadline`.
  bool phoneArms(std::uint16_t port, std::chrono::milliseconds deadline) {
    auto device = Device::dial(identity, port, "Test Phone");
    return device && device->awaitArmed(deadline);
  }

  // The resident memory of the process, in bytes.
  static double residentBytes(pid_t pid) {
    std::istringstream lines(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
    }
    return 0;
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
};

constexpr double kFloodRate = 400;

struct FloodCase {
  const char* name;
  std::vector<std::string> sources;
};

// 32 silent connections re-dialling 400 times a second, from one address and then spread over
// four: a rate this checking build takes with other tests beside it on two cores (the benchmark
// floods an optimised build at 1,000 dials a second and more, where the old host armed the
// phone in none of its tries). The paired phone (on 127.0.0.1) arms while the flood runs and
// right after it, and SIGTERM in the middle of a flood as fast as the host takes it ends the
// host in time.
TEST_F(AdmissionProgram, PairedPhoneArmsThroughADialFloodAndSigtermEndsTheHost) {
  for (const FloodCase& c : {FloodCase{"one address", {"127.0.0.2"}},
                             FloodCase{"four addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir run;
    identity = run.path() / "identity";
    Host host(run.path());
    const auto port = host.port();
    ASSERT_TRUE(port) << host.log();
    ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();
    testing::pairNearby(host, *port, identity, run.path() / "pair.out");

    {
      DialFlood flood({.port = *port, .sources = c.sources, .connections = 32, .dialsPerSecond = kFloodRate});
      ASSERT_TRUE(floodReached(flood, 300)) << host.log();
      constexpr int kTries = 6;
      int armed = 0;
      for (int i = 0; i < kTries; ++i) armed += phoneArms(*port, 5s) ? 1 : 0;
      const double rate = flood.rate();
      flood.stop();
      std::printf("[ flood %s ] %.0f dials/s, phone armed %d of %d\n", c.name, rate, armed, kTries);
      // The old host served the phone in none of its tries and for over a minute after the
      // flood; how many tries arm depends on the machine's load (the benchmark measures it).
      EXPECT_GE(armed, 1) << "dials/s " << rate;
      // The flood is over: the phone's next try arms, with no backlog left to work off.
      EXPECT_TRUE(phoneArms(*port, 5s)) << host.log().substr(0, 4000);
    }

    // The stop comes while the host is busiest: dials as fast as it takes them, each one work
    // for its network queue, where the stop of the LAN transport queues too. The old host took
    // dials off the system's queue as fast as they came and queued them all, so that the stop
    // waited behind them and overran its deadline (the process then ends with status 1).
    DialFlood again({.port = *port, .sources = c.sources, .connections = 32});
    ASSERT_TRUE(floodReached(again, 300));
    // Timed to the host's last line: what a sanitizer does at exit after it (the leak scan)
    // is not the host's. The status then says the stop was orderly: 0, also when the end after
    // it overran (the host ends then, "host end overdue"), 1 when the stop itself overran.
    const auto signalled = Steady::now();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_TRUE(host.logShows("TavrelMac: host stopped"));
    const double stopped = secondsSince(signalled);
    std::printf("[ flood %s ] %.0f dials/s; SIGTERM to the end of the run %.2f s\n", c.name, again.rate(), stopped);
    EXPECT_LT(stopped, 2.0);
    EXPECT_EQ(host.terminate(), 0) << host.log().substr(std::max<std::size_t>(host.log().size(), 4000) - 4000);
  }
}

// A connection that has been greeted and says nothing holds what its handshake needs and no
// more: no pipeline, no encoder, no capture.
TEST_F(AdmissionProgram, AnUnpairedConnectionCostsTheHostLessThanTwoMegabytes) {
  Host host(dir.path());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();

  // Dials and waits for the host's greeting, so the connection is as far as it gets unpaired.
  auto dialGreeted = [&] {
    testing::ScopedFd fd(testing::dialFrom("127.0.0.1", *port));
    EXPECT_GE(fd.get(), 0);
    pollfd readable{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 30'000), 1) << "no greeting";
    char bytes[256];
    EXPECT_GT(::read(fd.get(), bytes, sizeof bytes), 0);
    return fd;
  };
  // What a first connection makes once (the listener's first accept, lazily made tables) is
  // not what each connection costs.
  { auto warmUp = dialGreeted(); }
  // The warm-up's drop is logged once the host has let it go; the held connection's greeting is
  // read once the host has made all it makes for an unproven caller.
  ASSERT_TRUE(host.logShows("drop — ")) << host.log();
  const double before = residentBytes(host.pid());
  auto held = dialGreeted();
  const double after = residentBytes(host.pid());
  std::printf("[ memory ] an unpaired connection: %.0f kB\n", (after - before) / 1024.0);
  EXPECT_LT(after - before, 2.0 * 1024 * 1024);
  EXPECT_EQ(host.log().find("pipeline attached"), std::string::npos) << host.log();
  EXPECT_EQ(host.terminate(), 0);
}

// The host's log lines written while `flood` runs, grouped by their text with numbers and
// identifiers left out: every kind of line a peer causes, whatever it is.
std::map<std::string, int> linesByKind(const std::string& log) {
  static const std::regex variable("[0-9a-f]{8}|[0-9]+(\\.[0-9]+)?");
  std::map<std::string, int> kinds;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) ++kinds[std::regex_replace(line, variable, "#")];
  return kinds;
}

struct PeerFlood {
  const char* name;
  // Floods the host for about `seconds`; answers the seconds it ran.
  std::function<double(std::uint16_t port, const std::filesystem::path& identity, double seconds)> run;
};

// An armed phone sending one message as fast as its queue takes it.
double armedFlood(std::uint16_t port, const std::filesystem::path& identity, double seconds,
                  const std::function<TavrelMessage(int)>& message) {
  auto device = Device::dial(identity, port, "Test Phone");
  if (!device || !device->awaitArmed()) return 0;
  const auto start = Steady::now();
  for (int i = 0; secondsSince(start) < seconds; ++i) {
    device->client()->send(message(i));
    if (i % 64 == 63) std::this_thread::sleep_for(1ms);
  }
  return secondsSince(start);
}

// Each flood of a kind a peer can cause: dials (accept and drop lines), strangers' handshakes
// (refusals), typed text, requests and pastes. No kind of line passes 50 a second over the
// flood, with a second's burst and the summaries allowed for.
TEST_F(AdmissionProgram, NoKindOfLineAPeerCausesPassesFiftyASecond) {
  Host host(dir.path());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();
  pair(host, *port);

  const std::vector<PeerFlood> floods = {
      {"dials",
       [](std::uint16_t at, const std::filesystem::path&, double seconds) {
         DialFlood flood({.port = at, .sources = {"127.0.0.2", "127.0.0.3"}, .connections = 32});
         std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
         flood.stop();
         return seconds;
       }},
      {"strangers",
       [](std::uint16_t at, const std::filesystem::path& folder, double seconds) {
         const auto start = Steady::now();
         for (int i = 0; secondsSince(start) < seconds; ++i) {
           auto stranger = Device::dial(folder.parent_path() / ("stranger-" + std::to_string(i % 4)), at, "Stranger");
           if (!stranger) break;
           stranger->awaitClose(2s);
         }
         return secondsSince(start);
       }},
      {"typed text",
       [](std::uint16_t at, const std::filesystem::path& folder, double seconds) {
         return armedFlood(at, folder, seconds, [](int) { return TavrelMessage(msg::TypeText{"x"}); });
       }},
      {"requests",
       [](std::uint16_t at, const std::filesystem::path& folder, double seconds) {
         return armedFlood(at, folder, seconds, [](int i) {
           switch (i % 4) {
             case 0: return TavrelMessage(msg::RequestKeyframe{});
             case 1: return TavrelMessage(msg::SetLinkProbe{i % 8 == 1});
             case 2: return TavrelMessage(msg::SelectDisplay{999});
             default: return TavrelMessage(msg::ActivateApp{"no.such.app", false});
           }
         });
       }},
      {"pastes",
       [](std::uint16_t at, const std::filesystem::path& folder, double seconds) {
         return armedFlood(at, folder, seconds, [](int) { return TavrelMessage(msg::PasteText{"y"}); });
       }},
  };
  int exitCode = -1;
  for (const PeerFlood& flood : floods) {
    SCOPED_TRACE(flood.name);
    const bool last = &flood == &floods.back();
    const std::size_t from = host.log().size();
    const auto start = Steady::now();
    ASSERT_GT(flood.run(*port, identity, 3.0), 0) << host.log().substr(from);
    // What the flood left waiting is written after it: the lines are counted over the time
    // until the log has been quiet for half a second (the host writes nothing by itself then).
    // The last flood's (the pastes', whose lane works off up to its bound of them, about ten a
    // second, for half a minute) are counted until the host has ended: every line it wrote.
    auto end = Steady::now();
    if (last) {
      exitCode = host.terminate();
      end = Steady::now();
    } else {
      std::size_t size = host.log().size();
      while (Steady::now() - end < 500ms && Steady::now() - start < 30s) {
        std::this_thread::sleep_for(100ms);
        if (const std::size_t now = host.log().size(); now != size) {
          size = now;
          end = Steady::now();
        }
      }
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    const auto kinds = linesByKind(host.log().substr(from));
    int most = 0;
    for (const auto& [kind, count] : kinds) {
      most = std::max(most, count);
      // Budget windows open at least a second apart: one more than the whole seconds.
      EXPECT_LE(count, 50 * (std::ceil(seconds) + 1) + 5) << kind << " (" << count << " lines in " << seconds << " s)";
    }
    std::printf("[ lines %s ] %.1f s counted, at most %d lines of a kind\n", flood.name, seconds, most);
  }
  EXPECT_EQ(exitCode, 0);
}

// The host whose X server goes away ends its run in order, whichever of its connections to
// the server noticed first: the run log closed, hosting stopped, the default input given back,
// and the exit status of an orderly stop. The desktop application and the terminal host on
// the same display (whose capture, input and watches hold connections of their own) alike.
TEST(DesktopProgram, EndsInOrderWhenItsDisplayGoesAway) {
  for (const bool windowed : {true, false}) {
    SCOPED_TRACE(windowed ? "desktop application" : "terminal host");
    testing::TempDir dir;
    auto xvfb = testing::XvfbServer::start();
    ASSERT_TRUE(xvfb) << "Xvfb is not available";
    testing::HostProgram host(dir / "home", dir.path(), {.display = xvfb->displayName(), .windowed = windowed});
    ASSERT_TRUE(host.port()) << host.log();
    ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();
    xvfb.reset();
    ASSERT_TRUE(host.logShows("TavrelMac: host stopped")) << host.log();
    EXPECT_EQ(host.terminate(), 0) << host.log();
    const std::string log = host.log();
    EXPECT_NE(log.find("TavrelMac: host stopping — the display went away"), std::string::npos) << log;
    EXPECT_NE(log.find("TavrelMac: hosting stopped — every client ended, transports stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("XIO:"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tavrel
