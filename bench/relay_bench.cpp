// The relay forwarding a session's data between a client and a host on loopback, beside a bare
// UDP forwarder doing the same work: one socket, datagrams read and written 64 at a time with
// recvmmsg and sendmmsg, each sent on to a fixed peer. What counts is the forwarding thread's
// own processor time per byte that arrived, so the figure is per core and does not depend on
// how fast the sender and the receiver happen to run. The ratio is the relay's rate over the
// bare one's (goal 0.85 or more).
//
// Beside it, the relay program's resident memory while it waits idle, against its limit: a
// relay runs for months on small machines, and loads nothing it does not use.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"
#include "base/crypto/ed25519.h"
#include "relay/relay_server.h"
#include "tests/support/child_process.h"

namespace {

using namespace tavrel;
using namespace tavrel::relay;

constexpr std::size_t kBatch = 64;
constexpr std::size_t kPayload = 1200;
constexpr auto kRun = std::chrono::seconds(3);
const std::string kTokenHex = "d2a94e0c7b13f856a0e7c3d9b8f142a6e5c07d3b91f8a24c6e0b7d5a3f19c82e";

double gRelayRate = 0;
double gBareRate = 0;

using bench::loopback;

// A blocking UDP socket on 127.0.0.1 with a large receive buffer.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Socket() {
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    const auto address = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Socket() { ::close(fd); }
  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  void send(std::uint16_t to, ByteView bytes) const {
    const auto address = loopback(to);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  std::optional<Message> next() const {
    std::array<std::uint8_t, 65536> buffer{};
    const auto got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    return decode(ByteView(buffer.data(), static_cast<std::size_t>(got)));
  }
  template <class T>
  std::optional<T> expect() const {
    const auto message = next();
    if (!message || !std::holds_alternative<T>(*message)) return std::nullopt;
    return std::get<T>(*message);
  }
};

// The processor time, in seconds, of this process's thread named `name`.
double threadSeconds(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After the command's closing parenthesis: fields 3 onwards; utime and stime are 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// Sends `datagram` to `to` from `from` as fast as the kernel takes it until `stop`, 64 at a time.
void blast(const Socket& from, std::uint16_t to, ByteView datagram, const std::atomic<bool>& stop) {
  const auto address = loopback(to);
  std::array<mmsghdr, kBatch> headers{};
  iovec vector{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  for (auto& header : headers) {
    header.msg_hdr.msg_name = const_cast<sockaddr_in*>(&address);
    header.msg_hdr.msg_namelen = sizeof address;
    header.msg_hdr.msg_iov = &vector;
    header.msg_hdr.msg_iovlen = 1;
  }
  while (!stop) ::sendmmsg(from.fd, headers.data(), kBatch, 0);
}

// Counts the bytes arriving at `at` until `stop`.
void count(const Socket& at, std::atomic<std::uint64_t>& bytes, const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> buffers(kBatch * 2048);
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> vectors{};
  for (std::size_t i = 0; i < kBatch; ++i) {
    vectors[i] = {buffers.data() + i * 2048, 2048};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  while (!stop) {
    timespec wait{0, 100'000'000};
    const int got = ::recvmmsg(at.fd, headers.data(), kBatch, MSG_WAITFORONE, &wait);
    for (int i = 0; i < got; ++i) bytes += headers[i].msg_len;
  }
}

// Runs the sender and the receiver through a forwarder for kRun; the arrived bytes per
// processor second of the forwarding thread, in Gbit/s.
double measure(const Socket& sender, std::uint16_t forwarder, const Socket& receiver, ByteView datagram,
               const std::string& thread) {
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> bytes = 0;
  std::thread counting([&] { count(receiver, bytes, stop); });
  std::thread sending([&] { blast(sender, forwarder, datagram, stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both running before it counts
  const std::uint64_t before = bytes;
  const double cpuBefore = threadSeconds(thread);
  std::this_thread::sleep_for(kRun);
  const double cpu = threadSeconds(thread) - cpuBefore;
  const std::uint64_t arrived = bytes - before;
  stop = true;
  sending.join();
  counting.join();
  return cpu > 0 ? static_cast<double>(arrived) * 8 / cpu / 1e9 : 0;
}

void BM_RelayForwarding(benchmark::State& state) {
  RelayServer server({*parseToken(kTokenHex)}, RelayLimits{.bytesPerSecondPerSession = 1e12,
                                                            .burstBytesPerSession = 1e12},
                     nullptr);
  if (!server.start("127.0.0.1", 0)) {
    state.SkipWithError("the relay did not start");
    return;
  }
  const Token token = *parseToken(kTokenHex);
  const auto key = *crypto::Ed25519PrivateKey::fromSeed(std::array<std::uint8_t, 32>{42});
  Socket host, client;
  host.send(server.port(), encode(Hello{token, key.publicKey()}));
  const auto challenge = host.expect<Challenge>();
  if (!challenge) return state.SkipWithError("no challenge");
  host.send(server.port(), encode(Registration{token, key.publicKey(), challenge->nonce,
                                               *key.sign(registrationTranscript(key.publicKey(), challenge->nonce))}));
  if (!host.expect<Registered>()) return state.SkipWithError("not registered");
  client.send(server.port(), encode(Connect{token, key.publicKey()}));
  const auto session = client.expect<SessionOpened>();
  if (!session || !host.expect<Incoming>()) return state.SkipWithError("no session");
  const Bytes datagram = encode(Data{session->session, Bytes(kPayload, 0x5a)});
  for (auto _ : state) gRelayRate = measure(client, server.port(), host, datagram, "tavrel-relay");
  state.counters["gbit_per_core_s"] = gRelayRate;
}
BENCHMARK(BM_RelayForwarding)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BareUdpForwarderBeside(benchmark::State& state) {
  Socket forwarder, host, client;
  std::atomic<bool> stop = false;
  std::thread forwarding([&] {
    pthread_setname_np(pthread_self(), "udp-forward");
    const auto to = loopback(host.port());
    std::vector<std::uint8_t> buffers(kBatch * 65536);
    std::array<mmsghdr, kBatch> in{}, out{};
    std::array<iovec, kBatch> vectors{};
    std::array<sockaddr_in, kBatch> sources{};
    while (!stop) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {buffers.data() + i * 65536, 65536};
        in[i].msg_hdr = {};
        in[i].msg_hdr.msg_name = &sources[i];
        in[i].msg_hdr.msg_namelen = sizeof sources[i];
        in[i].msg_hdr.msg_iov = &vectors[i];
        in[i].msg_hdr.msg_iovlen = 1;
      }
      pollfd ready{forwarder.fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int got = ::recvmmsg(forwarder.fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < got; ++i) {
        vectors[i].iov_len = in[i].msg_len;
        out[i].msg_hdr = {};
        out[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        out[i].msg_hdr.msg_namelen = sizeof to;
        out[i].msg_hdr.msg_iov = &vectors[i];
        out[i].msg_hdr.msg_iovlen = 1;
      }
      if (got > 0) ::sendmmsg(forwarder.fd, out.data(), static_cast<unsigned>(got), MSG_DONTWAIT);
    }
  });
  const Bytes datagram = encode(Data{1, Bytes(kPayload, 0x5a)});
  for (auto _ : state) gBareRate = measure(client, forwarder.port(), host, datagram, "udp-forward");
  stop = true;
  forwarding.join();
  state.counters["gbit_per_core_s"] = gBareRate;
  state.counters["relay_over_bare"] = gBareRate > 0 ? gRelayRate / gBareRate : 0;
  state.counters["goal"] = 0.85;
  std::printf("relay %.2f Gbit/s per core, bare forwarder %.2f: ratio %.2f (goal 0.85)\n", gRelayRate, gBareRate,
              gBareRate > 0 ? gRelayRate / gBareRate : 0);
}
BENCHMARK(BM_BareUdpForwarderBeside)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A field of /proc/PID/status in kB ("VmRSS", "Threads"); -1 when it is not there.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

void BM_IdleRelayMemory(benchmark::State& state) {
  constexpr double kLimitMB = 10;
  double megabytes = 0;
  for (auto _ : state) {
    auto relay = testing::ChildProcess::start({TAVREL_RELAY_PROGRAM, "--listen", "127.0.0.1", "--port", "0"},
                                              {"TAVREL_RELAY_TOKEN=" + kTokenHex});
    if (!relay) return state.SkipWithError("the relay program did not start");
    // Serving once its second thread runs; then a moment to settle.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (statusField(relay->pid(), "Threads") < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    megabytes = static_cast<double>(statusField(relay->pid(), "VmRSS")) / 1e3;
    relay->stop();
  }
  state.counters["idle_rss_MB"] = megabytes;
  state.counters["limit_MB"] = kLimitMB;
  std::printf("idle relay %.1f MB resident (limit %.0f MB)\n", megabytes, kLimitMB);
}
BENCHMARK(BM_IdleRelayMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
