// Loopback TCP throughput through TcpConnection (queued sends, gathered writes, completions
// on a serial queue) beside a plain blocking socket writing the same chunks. A reader thread
// drains the far end as fast as it can in both cases. And the UDP receive path: datagrams
// taken through UdpConnection beside a bare socket receiving the same.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"
#include "bench/bench_process_cpu.h"
#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/net/linux/asio_socket_factory.h"

namespace {

using namespace tavrel;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunksPerRound = 256;  // 16 MiB a round

using bench::loopback;

// A listening socket on 127.0.0.1 and a thread that accepts one connection and reads it dry.
class DrainingPeer {
 public:
  DrainingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    reader_ = std::thread([this] {
      const int peer = ::accept(listener_, nullptr, nullptr);
      std::vector<char> sink(1 << 20);
      while (::read(peer, sink.data(), sink.size()) > 0) {
      }
      ::close(peer);
    });
  }
  ~DrainingPeer() {
    reader_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
};

void BM_TcpConnectionSend(benchmark::State& state) {
  DrainingPeer peer;
  {
    ThreadPool pool(2);
    AsioSocketFactory sockets(pool.ioContext());
    SerialQueue queue(pool, "quolm.tavrel.network");
    auto connection = sockets.dial(NetEndpoint{"127.0.0.1", peer.port()});
    std::promise<void> ready;
    connection->setStateHandler([&ready, once = std::make_shared<std::atomic<bool>>(false)](
                                    TcpConnection::State current, const std::optional<NetError>&) {
      if (current == TcpConnection::State::ready && !once->exchange(true)) ready.set_value();
    });
    connection->start(queue);
    ready.get_future().wait();

    const ByteBuffer chunk(Bytes(kChunk, 0x5a));  // shared by every send, never copied
    for (auto _ : state) {
      std::promise<void> done;
      for (std::size_t i = 0; i + 1 < kChunksPerRound; ++i) connection->send(chunk);
      connection->send(chunk, [&done](const std::optional<NetError>&) { done.set_value(); });
      done.get_future().wait();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunksPerRound));
    queue.sync([&] { connection->cancel(); });
  }
}
BENCHMARK(BM_TcpConnectionSend)->UseRealTime();

void BM_BlockingSocketSend(benchmark::State& state) {
  DrainingPeer peer;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(peer.port());
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const std::vector<char> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kChunksPerRound; ++i) {
      std::size_t done = 0;
      while (done < kChunk) {
        const ssize_t put = ::write(fd, chunk.data() + done, kChunk - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunksPerRound));
  ::close(fd);
}
BENCHMARK(BM_BlockingSocketSend)->UseRealTime();

// ---- UDP receive

constexpr std::size_t kDatagram = 1200;
constexpr int kDatagramsPerRound = 50'000;
// Datagrams on the way at once: well inside the socket buffers, so none is dropped.
constexpr int kWindow = 512;
constexpr int kSendBatch = 64;
constexpr int kReceiveBuffer = 4 << 20;

// A bare socket on loopback that sends 1,200-byte datagrams in sendmmsg batches, never more than
// kWindow ahead of what the receiver counted.
class UdpSource {
 public:
  UdpSource() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto address = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UdpSource() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  void aimAt(std::uint16_t port) {
    auto address = loopback(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  // Sends `count` datagrams; returns once `received` counted them all, or how many it gave up
  // on (a receiver that stalls half a second: the kernel dropped them).
  std::int64_t send(int count, const std::atomic<std::int64_t>& received) {
    std::vector<char> payload(kDatagram, 0x5a);
    std::vector<iovec> pieces(kSendBatch, iovec{payload.data(), payload.size()});
    std::vector<mmsghdr> headers(kSendBatch);
    const std::int64_t before = received.load();
    std::int64_t lost = 0;
    const auto waitUntil = [&](std::int64_t atLeast) {
      auto lastCount = received.load();
      auto lastChange = std::chrono::steady_clock::now();
      while (received.load() - before + lost < atLeast) {
        std::this_thread::yield();
        const auto now = received.load();
        if (now != lastCount) {
          lastCount = now;
          lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(500)) {
          lost = atLeast - (now - before);
        }
      }
    };
    for (int sent = 0; sent < count;) {
      waitUntil(sent - (kWindow - kSendBatch));
      const int batch = std::min(kSendBatch, count - sent);
      for (int i = 0; i < batch; ++i) {
        headers[static_cast<std::size_t>(i)] = {};
        headers[static_cast<std::size_t>(i)].msg_hdr.msg_iov = &pieces[static_cast<std::size_t>(i)];
        headers[static_cast<std::size_t>(i)].msg_hdr.msg_iovlen = 1;
      }
      const int took = ::sendmmsg(fd_, headers.data(), static_cast<unsigned>(batch), 0);
      if (took > 0) sent += took;
    }
    waitUntil(count);
    return lost;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Receives through UdpConnection as the host's media route does: one receive armed at a time
// from a serial queue, each datagram's sender checked against the connected peer.
class ConnectionReceiver {
 public:
  ConnectionReceiver(AsioSocketFactory& sockets, SerialQueue& queue, std::uint16_t sourcePort) {
    UdpParameters parameters;
    parameters.receiveBufferBytes = kReceiveBuffer;
    connection_ = *sockets.udpConnect(NetEndpoint{"127.0.0.1", sourcePort}, parameters);
    connection_->start(queue);
    arm();
  }
  ~ConnectionReceiver() { connection_->cancel(); }
  std::uint16_t port() const { return connection_->localEndpoint().port; }
  const std::atomic<std::int64_t>& received() const { return *received_; }

 private:
  void arm() {
    connection_->receive([this, connection = std::weak_ptr<UdpConnection>(connection_)](
                             ByteBuffer datagram, const NetEndpoint& from, const std::optional<NetError>& error) {
      auto held = connection.lock();
      if (!held || error) return;
      if (held->remoteEndpoint() == from && !datagram.empty()) received_->fetch_add(1);
      arm();
    });
  }

  std::shared_ptr<UdpConnection> connection_;
  std::shared_ptr<std::atomic<std::int64_t>> received_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// A bare blocking socket connected to the source, read on a thread of its own.
class BareReceiver {
 public:
  explicit BareReceiver(std::uint16_t sourcePort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto address = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    auto source = loopback(sourcePort);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    timeval wake{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    reader_ = std::thread([this] {
      std::vector<std::uint8_t> buffer(65536);
      while (!stop_.load()) {
        if (::recv(fd_, buffer.data(), buffer.size(), 0) > 0) received_.fetch_add(1);
      }
    });
  }
  ~BareReceiver() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  const std::atomic<std::int64_t>& received() const { return received_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> received_{0};
  std::thread reader_;
};

// Both in one run, in alternating rounds; "ns_per_dgram" is wall time per datagram through
// UdpConnection, "cpu_ns_per_dgram" the process CPU (sender included, the same in both), and
// "ratio" the median of the rounds' connection/bare wall times.
void BM_UdpConnectionReceiveBesideBareSocket(benchmark::State& state) {
  ThreadPool pool(2);
  AsioSocketFactory sockets(pool.ioContext());
  SerialQueue queue(pool, "quolm.tavrel.network");
  UdpSource toConnection;
  UdpSource toBare;
  ConnectionReceiver connection(sockets, queue, toConnection.port());
  BareReceiver bare(toBare.port());
  toConnection.aimAt(connection.port());
  toBare.aimAt(bare.port());
  std::int64_t lost = 0;
  const auto timed = [&lost](UdpSource& source, const std::atomic<std::int64_t>& received, double& cpu) {
    const double cpuBefore = bench::processCpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    lost += source.send(kDatagramsPerRound, received);
    cpu += bench::processCpuSeconds() - cpuBefore;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  std::vector<double> ratios;
  double connectionSeconds = 0, bareSeconds = 0, connectionCpu = 0, bareCpu = 0;
  for (auto _ : state) {
    const double b = timed(toBare, bare.received(), bareCpu);
    const double c = timed(toConnection, connection.received(), connectionCpu);
    bareSeconds += b;
    connectionSeconds += c;
    ratios.push_back(c / b);
  }
  std::sort(ratios.begin(), ratios.end());
  const double datagrams = static_cast<double>(state.iterations()) * kDatagramsPerRound;
  state.counters["ns_per_dgram"] = connectionSeconds / datagrams * 1e9;
  state.counters["bare_ns_per_dgram"] = bareSeconds / datagrams * 1e9;
  state.counters["cpu_ns_per_dgram"] = connectionCpu / datagrams * 1e9;
  state.counters["bare_cpu_ns_per_dgram"] = bareCpu / datagrams * 1e9;
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_UdpConnectionReceiveBesideBareSocket)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
