// The QUIC peer-to-peer backend on loopback, beside plain TCP carrying the same bytes:
// bulk throughput on one stream, 100 kB frames on a stream each (as video goes), and
// 1,200-byte datagrams (as audio goes). Both ends run in this process, so the CPU figures
// ("cpu_s_per_GB": process CPU seconds, user and system, per gigabyte carried) count the
// sender and the receiver together, for QUIC and TCP alike.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "base/task.h"
#include "base/thread_pool.h"
#include "bench/bench_process_cpu.h"
#include "platform/p2p/quic/quic_endpoint.h"

namespace {

using namespace tavrel;
using namespace tavrel::quic;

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

Pair connectPair(Waiter& waiter, QuicLimits limits = {}) {
  Pair pair;
  pair.host = *QuicEndpoint::bind({Bytes(32, 1), {"quolm.tavrel/1"}, "127.0.0.1", 0, limits});
  pair.client = *QuicEndpoint::bind({Bytes(32, 2), {"quolm.tavrel/1"}, "127.0.0.1", 0, limits});
  auto accepted = pair.host->acceptNext();
  pair.toHost = *waiter.get(pair.client->dial("127.0.0.1", pair.host->port(), pair.host->identifier()));
  pair.toClient = *waiter.get(std::move(accepted));
  return pair;
}

void reportCpu(benchmark::State& state, double cpu, double bytes) {
  state.counters["cpu_s_per_GB"] = benchmark::Counter(cpu / (bytes / 1e9));
}

// One stream carries everything the client writes; the host reads it as it comes. The
// argument says whether 1-RTT packets are sealed under cached keys (or through GnuTLS, packet
// by packet).
void BM_QuicBulkStream(benchmark::State& state) {
  Waiter waiter;
  QuicLimits limits;
  limits.cachedPacketKeys = state.range(0) != 0;
  auto pair = connectPair(waiter, limits);
  auto stream = *waiter.get(pair.toHost.openUni());
  const ByteBuffer chunk(Bytes(kChunk, 0x5a));
  // Opens the stream at the far end with its first byte.
  (void)waiter.get(stream.writeAll(ByteBuffer(Bytes(1, 0))));
  auto incoming = *waiter.get(pair.toClient.acceptUni());
  (void)waiter.get(incoming.readExact(1));

  double cpu = 0;
  double bytes = 0;
  for (auto _ : state) {
    const double cpuBefore = bench::processCpuSeconds();
    std::thread reader([&] {
      std::size_t left = kBytesPerRound;
      while (left > 0) {
        auto piece = waiter.get(incoming.readSome(std::min<std::size_t>(left, 1 << 20)));
        if (!piece || !*piece) break;
        left -= (*piece)->size();
      }
    });
    std::vector<FirstAnswer<QuicResult<void>>> writes;
    for (std::size_t sent = 0; sent < kBytesPerRound; sent += kChunk) writes.push_back(stream.writeAll(chunk));
    for (auto& write : writes) (void)waiter.get(std::move(write));
    reader.join();
    cpu += bench::processCpuSeconds() - cpuBefore;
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
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int reader = ::accept(listener, nullptr, nullptr);
  std::vector<char> chunk(kChunk, 0x5a);
  std::vector<char> sink(1 << 20);

  double cpu = 0;
  double bytes = 0;
  for (auto _ : state) {
    const double cpuBefore = bench::processCpuSeconds();
    std::thread drain([&] {
      std::size_t left = kBytesPerRound;
      while (left > 0) {
        const ssize_t got = ::read(reader, sink.data(), std::min(sink.size(), left));
        if (got <= 0) break;
        left -= static_cast<std::size_t>(got);
      }
    });
    for (std::size_t sent = 0; sent < kBytesPerRound; sent += kChunk) {
      std::size_t offset = 0;
      while (offset < kChunk) {
        const ssize_t wrote = ::write(writer, chunk.data() + offset, kChunk - offset);
        if (wrote <= 0) break;
        offset += static_cast<std::size_t>(wrote);
      }
    }
    drain.join();
    cpu += bench::processCpuSeconds() - cpuBefore;
    bytes += kBytesPerRound;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  reportCpu(state, cpu, bytes);
  ::close(writer);
  ::close(reader);
  ::close(listener);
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
