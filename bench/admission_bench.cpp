// The host program against a dial flood on loopback, as a hostile network would send it, with a
// paired phone (the reference client's library, in this process) trying to arm meanwhile:
//   - BM_DialsWhilePhoneArms/RATE: 32 silent connections re-dialling from four addresses at
//     RATE dials a second (0: as fast as the host takes them), by four diallers; counters: the
//     dials the host absorbed a second, how many of the phone's tries armed within 3 s, and
//     the same flood's rate against a plain accept-and-hold TCP server (below) in the same run,
//     with the ratio; then each one's CPU time per dial it took, over 2 s of flood alone and
//     the second after it, when the backlog is worked off, less what the process spends idle
//     (on a shared machine the rates swing with the load, the CPU per dial far less). The
//     goal: the phone arms at 10,000 dials a second.
//   - BM_MemoryPerUnarmedConnection (run first, before the floods have made the host's heap
//     grow and shrink): the host's resident memory with 32 silent, greeted
//     connections against none, per connection, beside a plain accept-and-hold TCP server's
//     (a forked process that accepts and reads each connection into a 64 KiB buffer) in the
//     same run, and the ratio.
// The host and client programs are the ones built beside this benchmark (build it in a release
// tree). TAVREL_BENCH_HOST_PROGRAM runs another build of the host instead (the old head's, for
// a side-by-side run).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_live_host.h"
#include "tests/e2e/program_device.h"
#include "tests/support/dial_flood.h"
#include "tools/tavrel-client/phone_identity.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kSources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr int kConnections = 32;
constexpr int kTries = 6;
// One dialler alone stalls for a second whenever a handshake of its own waits in a full listen
// backlog; four keep the flood at its rate meanwhile.
constexpr int kDiallers = 4;

// User and system CPU seconds of the process `pid` so far.
double cpuSeconds(pid_t pid) {
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the program's name, which is in parentheses and may hold spaces.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 14th and 15th fields; the name was the 2nd.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double residentBytes(pid_t pid) {
  std::istringstream lines(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0;
}

testing::HostProgram::Options hostOptions() {
  auto options = bench::hostOptionsFromEnvironment();
  if (const char* program = std::getenv("TAVREL_BENCH_HOST_PROGRAM"); program && *program) options.program = program;
  return options;
}

// The host on a small desktop of its own, with one phone paired.
struct Stage {
  bench::LiveHostStage live{640, 480, hostOptions()};
  std::filesystem::path identity = live.dir.path() / "identity";
  std::string failure = live.failure;

  Stage() {
    if (failure.empty() && !live.pair(identity, "Bench Phone")) failure = live.failure;
  }

  // One try of the phone: true when its session armed within `deadline`.
  bool phoneArms(std::chrono::milliseconds deadline) {
    auto device = testing::Device::dial(identity, *live.port, "Bench Phone");
    return device && device->awaitArmed(deadline);
  }
};

Stage& stage() {
  static Stage instance;
  return instance;
}

// A plain TCP server: accepts on a port of its own (with the system's largest listen backlog,
// as the host's listener) and reads each connection into a 64 KiB buffer of its own, holding
// it until its dialler closes it. Forked, so that its memory and its CPU are its own.
struct BareServer {
  pid_t pid = -1;
  std::uint16_t port = 0;

  BareServer() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener, SOMAXCONN);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    pid = ::fork();
    if (pid != 0) {
      ::close(listener);
      return;
    }
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<std::unique_ptr<char[]>> buffers;
    for (;;) {
      ::poll(fds.data(), fds.size(), -1);
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
          fds.push_back({fd, POLLIN, 0});
          buffers.push_back(std::make_unique<char[]>(64 * 1024));
          // Said at once, as the host greets: the dialler knows it was taken.
          [[maybe_unused]] const auto sent = ::write(fd, "hello", 5);
        }
      }
      for (std::size_t i = 1; i < fds.size();) {
        if (fds[i].revents != 0 && ::read(fds[i].fd, buffers[i - 1].get(), 64 * 1024) <= 0) {
          // Closed (a flood's dialler resets its oldest connection at each dial): let go.
          ::close(fds[i].fd);
          fds[i] = fds.back();
          fds.pop_back();
          buffers[i - 1] = std::move(buffers.back());
          buffers.pop_back();
          continue;
        }
        ++i;
      }
    }
  }
  ~BareServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void BM_DialsWhilePhoneArms(benchmark::State& state) {
  Stage& s = stage();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  BareServer bare;
  const auto flood = [&](std::uint16_t port) {
    return testing::DialFlood({.port = port,
                               .sources = kSources,
                               .connections = kConnections,
                               .dialsPerSecond = static_cast<double>(state.range(0)),
                               .threads = kDiallers});
  };
  const pid_t host = s.live.host->pid();
  // What each process spends a second doing nothing, taken off its figure per dial.
  const double hostIdleBefore = cpuSeconds(host), bareIdleBefore = cpuSeconds(bare.pid);
  std::this_thread::sleep_for(2s);
  const double hostIdle = (cpuSeconds(host) - hostIdleBefore) / 2, bareIdle = (cpuSeconds(bare.pid) - bareIdleBefore) / 2;
  // CPU seconds per dial of `pid` over a flood of 2 s to `port` and the second after it.
  const auto cpuPerDial = [&](pid_t pid, std::uint16_t port, double idle, double& rate) {
    const double before = cpuSeconds(pid);
    std::uint64_t dials = 0;
    {
      auto flooding = flood(port);
      std::this_thread::sleep_for(2s);
      rate = flooding.rate();
      flooding.stop();
      dials = flooding.dials();
    }
    std::this_thread::sleep_for(1s);
    return dials > 0 ? (cpuSeconds(pid) - before - 3 * idle) / static_cast<double>(dials) : 0;
  };
  double absorbed = 0;
  double plain = 0;
  double hostCpuPerDial = 0;
  double bareCpuPerDial = 0;
  int armed = 0;
  int tries = 0;
  for (auto _ : state) {
    hostCpuPerDial = cpuPerDial(host, *s.live.port, hostIdle, absorbed);
    // The same flood against the plain server, in the same minute.
    bareCpuPerDial = cpuPerDial(bare.pid, bare.port, bareIdle, plain);
    // The phone's tries, in a flood of their own: what arming costs is not the flood's.
    {
      auto flooding = flood(*s.live.port);
      std::this_thread::sleep_for(1s);
      for (int i = 0; i < kTries; ++i, ++tries) armed += s.phoneArms(3s) ? 1 : 0;
    }
    // What the flood left behind is worked off before the next round.
    std::this_thread::sleep_for(1s);
  }
  state.counters["dials_per_s"] = absorbed;
  state.counters["phone_armed"] = static_cast<double>(armed) / tries;
  state.counters["bare_dials_per_s"] = plain;
  state.counters["ratio"] = plain > 0 ? absorbed / plain : 0;
  state.counters["host_us_per_dial"] = hostCpuPerDial * 1e6;
  state.counters["bare_us_per_dial"] = bareCpuPerDial * 1e6;
  state.counters["cpu_ratio"] = bareCpuPerDial > 0 ? hostCpuPerDial / bareCpuPerDial : 0;
}

// A connection from `source` to 127.0.0.1:port, once the peer has said something (the host's
// greeting); -1 when not.
int dialAndHearFrom(const std::string& source, std::uint16_t port) {
  const int fd = testing::dialFrom(source, port);
  if (fd < 0) return -1;
  pollfd readable{fd, POLLIN, 0};
  char bytes[512];
  if (::poll(&readable, 1, 10'000) != 1 || ::read(fd, bytes, sizeof bytes) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The host's memory for `kConnections` connections, per connection, in bytes.
double perConnection(pid_t pid, std::uint16_t port) {
  std::this_thread::sleep_for(500ms);
  const double before = residentBytes(pid);
  std::vector<int> held;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = dialAndHearFrom(kSources[static_cast<std::size_t>(i) % kSources.size()], port);
    if (fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const double after = residentBytes(pid);
  for (int fd : held) ::close(fd);
  return held.empty() ? 0 : (after - before) / static_cast<double>(held.size());
}

void BM_MemoryPerUnarmedConnection(benchmark::State& state) {
  Stage& s = stage();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  BareServer bare;
  double host = 0;
  double plain = 0;
  for (auto _ : state) {
    host = perConnection(s.live.host->pid(), *s.live.port);
    plain = perConnection(bare.pid, bare.port);
  }
  state.counters["host_kB"] = host / 1024.0;
  state.counters["bare_kB"] = plain / 1024.0;
  state.counters["ratio"] = plain > 0 ? host / plain : 0;
}
BENCHMARK(BM_MemoryPerUnarmedConnection)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DialsWhilePhoneArms)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tavrel
