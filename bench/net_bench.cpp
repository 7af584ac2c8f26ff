// Loopback TCP throughput through TcpConnection (queued sends, gathered writes, completions
// on a serial queue) beside a plain blocking socket writing the same chunks. A reader thread
// drains the far end as fast as it can in both cases.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

#include "bench/bench_loopback.h"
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

}  // namespace
