// The QUIC peer-to-peer backend beside plain TCP carrying the same bytes. First the figure
// that counts: bulk on one stream over a path of 1,500-byte packets, a veth pair between two
// network namespaces this program makes (as a LAN or the internet carries packets; loopback's
// 64 kB packets flatter QUIC), QUIC and TCP in turn, three rounds, each QUIC run's rate and CPU
// per GB divided by those of the TCP run of its round, printed as min / median / max against
// the goals (rate 0.5 of TCP's or more, CPU per GB no more than twice TCP's). Then, on
// loopback: bulk, 100 kB frames on a stream each (as video goes), and 1,200-byte datagrams (as
// audio goes). Both ends run in this process, so the CPU figures ("cpu_s_per_GB": process CPU
// seconds, user and system, per gigabyte carried) count the sender and the receiver together,
// for QUIC and TCP alike.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "base/task.h"
#include "base/thread_pool.h"
#include "bench/bench_process_cpu.h"
#include "platform/p2p/quic/quic_endpoint.h"
#include "platform/system/process_memory.h"
#include "tests/support/network_namespace.h"

namespace {

using namespace tavrel;
using namespace tavrel::quic;

// The process runs with the host program's allocator settings (see host/app/main.cpp).
[[maybe_unused]] const bool kAllocatorTuned = ProcessMemory::keepFreedBuffersForReuse();

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kBytesPerRound = 32u << 20;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits on the calling thread for an answer of the engine.
class Waiter {
 public:
  template <class T>
  T get(FirstAnswer<T> answer) {
    std::promise<T> promise;
    auto future = promise.get_future();
    answer.onSettled(queue_, [&promise](T value) { promise.set_value(std::move(value)); });
    return future.get();
  }

 private:
  ThreadPool pool_{2};
  SerialQueue queue_{pool_, "quolm.tavrel.bench"};
};

struct Pair {
  std::shared_ptr<QuicEndpoint> host;
  std::shared_ptr<QuicEndpoint> client;
  QuicConnection toHost;
  QuicConnection toClient;
};

// Runs a body where one end lives: in its namespace for the veth path, on the caller's thread
// for loopback.
using Where = std::function<void(std::function<void()>)>;

Pair connectPair(Waiter& waiter, QuicLimits limits, const Where& atHost, const Where& atClient,
                 const std::string& hostAddress, const std::string& clientAddress) {
  Pair pair;
  atHost([&] { pair.host = *QuicEndpoint::bind({Bytes(32, 1), {"quolm.tavrel/1"}, hostAddress, 0, limits}); });
  atClient([&] { pair.client = *QuicEndpoint::bind({Bytes(32, 2), {"quolm.tavrel/1"}, clientAddress, 0, limits}); });
  auto accepted = pair.host->acceptNext();
  pair.toHost = *waiter.get(pair.client->dial(hostAddress, pair.host->port(), pair.host->identifier()));
  pair.toClient = *waiter.get(std::move(accepted));
  return pair;
}

Pair connectPair(Waiter& waiter, QuicLimits limits = {}) {
  const auto here = [](std::function<void()> body) { body(); };
  return connectPair(waiter, limits, here, here, "127.0.0.1", "127.0.0.1");
}

// What one bulk run measured.
struct Figures {
  double rate = 0;      // bytes per second
  double cpuPerGB = 0;  // process CPU seconds per GB carried
};

// Measures from its making to finish().
struct Stopwatch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double cpuStart = bench::processCpuSeconds();
  Figures finish(double bytes) const {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {bytes / seconds, (bench::processCpuSeconds() - cpuStart) / (bytes / 1e9)};
  }
};

// A unidirectional stream from the client to the host, opened at both ends.
struct BulkStream {
  QuicSendStream out;
  QuicRecvStream in;
};

BulkStream openBulkStream(Waiter& waiter, Pair& pair) {
  auto stream = *waiter.get(pair.toHost.openUni());
  // Opens the stream at the far end with its first byte.
  (void)waiter.get(stream.writeAll(ByteBuffer(Bytes(1, 0))));
  auto incoming = *waiter.get(pair.toClient.acceptUni());
  (void)waiter.get(incoming.readExact(1));
  return {std::move(stream), std::move(incoming)};
}

// `bytes` written in 64 KiB pieces, all queued at once, and read at the far end as they come.
Figures quicBulk(Waiter& waiter, BulkStream& stream, std::size_t bytes) {
  const ByteBuffer chunk(Bytes(kChunk, 0x5a));
  const Stopwatch watch;
  std::thread reader([&] {
    std::size_t left = bytes;
    while (left > 0) {
      auto piece = waiter.get(stream.in.readSome(std::min<std::size_t>(left, 1 << 20)));
      if (!piece || !*piece) break;
      left -= (*piece)->size();
    }
  });
  // Written as a sender that keeps the stream full would: all at once. Writes are taken in
  // order, so the last one's answer says that all were.
  std::optional<FirstAnswer<QuicResult<void>>> last;
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) last = stream.out.writeAll(chunk);
  (void)waiter.get(std::move(*last));
  reader.join();
  return watch.finish(static_cast<double>(bytes));
}

// A connected pair of blocking TCP sockets.
struct TcpPair {
  int writer = -1;
  int reader = -1;
  ~TcpPair() {
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
  }
};

// Listens on `hostAddress` where `atHost` runs, dials it where `atClient` runs.
std::unique_ptr<TcpPair> connectTcp(const Where& atHost, const Where& atClient, const std::string& hostAddress) {
  auto pair = std::make_unique<TcpPair>();
  int listener = -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, hostAddress.c_str(), &address.sin_addr);
  atHost([&] {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  });
  atClient([&] {
    pair->writer = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(pair->writer, reinterpret_cast<sockaddr*>(&address), sizeof address);
  });
  pair->reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return pair;
}

// The same bytes through TCP, written in the same 64 KiB pieces by one thread while another reads.
Figures tcpBulk(const TcpPair& pair, std::size_t bytes) {
  std::vector<char> chunk(kChunk, 0x5a);
  std::vector<char> sink(1 << 20);
  const Stopwatch watch;
  std::thread drain([&] {
    std::size_t left = bytes;
    while (left > 0) {
      const ssize_t got = ::read(pair.reader, sink.data(), std::min(sink.size(), left));
      if (got <= 0) break;
      left -= static_cast<std::size_t>(got);
    }
  });
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    std::size_t offset = 0;
    while (offset < kChunk) {
      const ssize_t wrote = ::write(pair.writer, chunk.data() + offset, kChunk - offset);
      if (wrote <= 0) break;
      offset += static_cast<std::size_t>(wrote);
    }
  }
  drain.join();
  return watch.finish(static_cast<double>(bytes));
}

void reportCpu(benchmark::State& state, double cpu, double bytes) {
  state.counters["cpu_s_per_GB"] = benchmark::Counter(cpu / (bytes / 1e9));
}

constexpr int kRounds = 3;

// min / median / max of three figures.
std::string spread(std::array<double, kRounds> values) {
  std::sort(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", values[0], values[1], values[2]);
  return text;
}

// Bulk over a 1,500-byte path: a veth pair between two namespaces, QUIC and TCP in turn.
void BM_BulkOverEthernetPath(benchmark::State& state) {
  constexpr std::size_t kBytes = 256u << 20;
  auto hostSide = testing::NetworkNamespace::create("quicbench");
  auto clientSide = testing::NetworkNamespace::create("quicbench");
  if (!hostSide || !clientSide) {
    return state.SkipWithError(("needs network namespaces: " + (hostSide ? clientSide.error() : hostSide.error())).c_str());
  }
  if (auto linked = (*hostSide)->linkTo(**clientSide, "veth-host", "10.78.0.1/24", "veth-client", "10.78.0.2/24");
      !linked) {
    return state.SkipWithError(linked.error().c_str());
  }
  const auto in = [](const testing::NetworkNamespace& space) {
    return [&space](std::function<void()> body) { space.run(body); };
  };
  Waiter waiter;
  auto pair = connectPair(waiter, {}, in(**hostSide), in(**clientSide), "10.78.0.1", "10.78.0.2");
  auto stream = openBulkStream(waiter, pair);
  auto tcp = connectTcp(in(**hostSide), in(**clientSide), "10.78.0.1");
  std::array<Figures, kRounds> quic{}, plain{};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      quic[round] = quicBulk(waiter, stream, kBytes);
      plain[round] = tcpBulk(*tcp, kBytes);
    }
  }
  std::array<double, kRounds> rates{}, cpu{}, quicMBs{}, tcpMBs{}, quicCpu{}, tcpCpu{};
  for (int round = 0; round < kRounds; ++round) {
    rates[round] = quic[round].rate / plain[round].rate;
    cpu[round] = quic[round].cpuPerGB / plain[round].cpuPerGB;
    quicMBs[round] = quic[round].rate / 1e6;
    tcpMBs[round] = plain[round].rate / 1e6;
    quicCpu[round] = quic[round].cpuPerGB;
    tcpCpu[round] = plain[round].cpuPerGB;
  }
  std::sort(rates.begin(), rates.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["quic_over_tcp"] = rates[1];
  state.counters["cpu_per_GB_over_tcp"] = cpu[1];
  const auto stats = pair.toHost.stats();
  if (!stats.paths.empty()) {
    state.counters["packet_bytes"] = static_cast<double>(stats.paths[0].mtu);
    state.counters["lost_packets"] = static_cast<double>(stats.lostPackets);
    state.counters["congestion_events"] = static_cast<double>(stats.paths[0].congestionEvents);
    state.counters["cwnd_kB"] = static_cast<double>(stats.paths[0].cwnd) / 1e3;
    state.counters["rtt_us"] = stats.paths[0].rttSeconds * 1e6;
    state.counters["tx_packets"] = static_cast<double>(stats.txDatagrams);
    state.counters["rx_packets"] = static_cast<double>(stats.rxDatagrams);
  }
  std::printf("1,500-byte path: QUIC / TCP rate = %s (min / median / max, goal 0.50 or more)\n", spread(rates).c_str());
  std::printf("  CPU per GB QUIC / TCP = %s (goal 2.00 or less)\n", spread(cpu).c_str());
  std::printf("  MB/s QUIC %s, TCP %s; CPU s/GB QUIC %s, TCP %s\n", spread(quicMBs).c_str(), spread(tcpMBs).c_str(),
              spread(quicCpu).c_str(), spread(tcpCpu).c_str());
  pair.client->close();
  pair.host->close();
}
BENCHMARK(BM_BulkOverEthernetPath)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One stream carries everything the client writes; the host reads it as it comes. The
// argument says whether 1-RTT packets are sealed under cached keys (or through GnuTLS, packet
// by packet).
void BM_QuicBulkStream(benchmark::State& state) {
  Waiter waiter;
  QuicLimits limits;
  limits.cachedPacketKeys = state.range(0) != 0;
  auto pair = connectPair(waiter, limits);
  auto stream = openBulkStream(waiter, pair);
  double cpu = 0;
  double bytes = 0;
  for (auto _ : state) {
    const Figures figures = quicBulk(waiter, stream, kBytesPerRound);
    cpu += figures.cpuPerGB * kBytesPerRound / 1e9;
    bytes += kBytesPerRound;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  reportCpu(state, cpu, bytes);
  const auto stats = pair.toHost.stats();
  state.counters["lost_packets"] = static_cast<double>(stats.lostPackets);
  state.counters["congestion_events"] = stats.paths.empty() ? 0.0 : static_cast<double>(stats.paths[0].congestionEvents);
  if (!stats.paths.empty()) {
    state.counters["cwnd_kB"] = static_cast<double>(stats.paths[0].cwnd) / 1e3;
    state.counters["rtt_us"] = stats.paths[0].rttSeconds * 1e6;
    state.counters["packet_bytes"] = static_cast<double>(stats.paths[0].mtu);
  }
}
BENCHMARK(BM_QuicBulkStream)
    ->ArgName("cached_keys")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The same bytes over plain loopback TCP with blocking sockets.
void BM_TcpBulk(benchmark::State& state) {
  const auto here = [](std::function<void()> body) { body(); };
  auto tcp = connectTcp(here, here, "127.0.0.1");
  double cpu = 0;
  double bytes = 0;
  for (auto _ : state) {
    const Figures figures = tcpBulk(*tcp, kBytesPerRound);
    cpu += figures.cpuPerGB * kBytesPerRound / 1e9;
    bytes += kBytesPerRound;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  reportCpu(state, cpu, bytes);
}
BENCHMARK(BM_TcpBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// 100 kB frames, each on a unidirectional stream of its own, at most 6 in flight as the
// video route allows; latency from the write to the whole frame read at the far end.
void BM_QuicFramesPerStream(benchmark::State& state) {
  constexpr std::size_t kFrame = 100'000;
  constexpr int kInFlight = 6;
  constexpr int kFramesPerRound = 120;
  Waiter waiter;
  auto pair = connectPair(waiter);
  std::vector<double> latencies;
  double cpu = 0;
  double bytes = 0;
  for (auto _ : state) {
    const double cpuBefore = bench::processCpuSeconds();
    std::atomic<int> received{0};
    std::thread reader([&] {
      for (int i = 0; i < kFramesPerRound; ++i) {
        auto stream = waiter.get(pair.toClient.acceptUni());
        if (!stream) break;
        auto frame = waiter.get(stream->readToEnd(1 << 20));
        if (!frame) break;
        std::int64_t sentAt = 0;
        std::memcpy(&sentAt, frame->data(), sizeof sentAt);
        latencies.push_back(static_cast<double>(nowNanos() - sentAt) / 1e6);
        received.fetch_add(1);
      }
    });
    for (int i = 0; i < kFramesPerRound; ++i) {
      while (i - received.load() >= kInFlight) std::this_thread::yield();
      Bytes frame(kFrame, 0x33);
      const std::int64_t sentAt = nowNanos();
      std::memcpy(frame.data(), &sentAt, sizeof sentAt);
      auto stream = *waiter.get(pair.toHost.openUni());
      stream.setPriority(-i);
      auto written = stream.writeAll(ByteBuffer(std::move(frame)));
      (void)stream.finish();
    }
    reader.join();
    cpu += bench::processCpuSeconds() - cpuBefore;
    bytes += static_cast<double>(kFrame) * kFramesPerRound;
    state.SetItemsProcessed(state.items_processed() + kFramesPerRound);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.items_processed()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  reportCpu(state, cpu, bytes);
}
BENCHMARK(BM_QuicFramesPerStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

Task<void> drainDatagrams(QuicConnection connection, std::shared_ptr<std::atomic<std::int64_t>> arrived) {
  for (;;) {
    auto answer = connection.readDatagram();
    auto datagram = co_await answer;
    if (!datagram) co_return;
    arrived->fetch_add(1);
  }
}

// The largest datagrams a connection takes (1,156 bytes: they fill a 1,200-byte UDP packet,
// the size every QUIC path carries) as fast as the send queue takes them; counts what arrives.
void BM_QuicDatagrams1200(benchmark::State& state) {
  constexpr std::size_t kDatagram = 1156;
  constexpr int kPerRound = 20'000;
  Waiter waiter;
  auto pair = connectPair(waiter);
  while (!pair.toHost.maxDatagramSize()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto arrived = std::make_shared<std::atomic<std::int64_t>>(0);
  ThreadPool pool(1);
  SerialQueue queue(pool, "quolm.tavrel.bench.datagrams");
  // Read as the adapter reads: one task awaiting datagram after datagram.
  auto reading = spawn(queue, drainDatagrams(pair.toClient, arrived));
  const ByteBuffer datagram(Bytes(kDatagram, 0x42));
  double cpu = 0;
  std::int64_t sent = 0;
  const std::int64_t arrivedBefore = arrived->load();
  for (auto _ : state) {
    const double cpuBefore = bench::processCpuSeconds();
    for (int i = 0; i < kPerRound;) {
      if (pair.toHost.sendDatagram(datagram)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
    sent += kPerRound;
    cpu += bench::processCpuSeconds() - cpuBefore;
  }
  const double delivered = static_cast<double>(arrived->load() - arrivedBefore);
  state.counters["sent_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["delivered_share"] = delivered / static_cast<double>(sent);
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(kDatagram));
  reportCpu(state, cpu, static_cast<double>(sent) * kDatagram);
  reading.cancel();
  pair.client->close();
  pair.host->close();
}
BENCHMARK(BM_QuicDatagrams1200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
