// Control messages per second through one loopback control connection: from the host's
// send() (encode, seal when the session is armed, frame, socket) to the reference client's
// decoded message, and the other way to the host's onMessage, plain and sealed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/crypto/random.h"
#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "platform/system/process_memory.h"
#include "core/protocol/lan_control_channel.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/tcp_message_framer.h"
#include "core/protocol/node_key.h"
#include "host/transport/host_network_service.h"
#include "tools/tavrel-client/tavrel_client.h"

namespace tavrel {
namespace {

bool waitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class Rig {
 public:
  explicit Rig(bool sealed) {
    HostNetworkService::Environment environment;
    environment.queues = &pool_;
    environment.sockets = &sockets_;
    environment.listenHost = "127.0.0.1";
    service_ = HostNetworkService::make(std::move(environment));
    HostNetworkService::Callbacks callbacks;
    callbacks.allocateClientID = [this] {
      HostClientID id{Uuid::random()};
      clientID_ = id;
      return std::optional<HostClientID>(id);
    };
    callbacks.onControlReady = [this](HostClientID) { ready_ = true; };
    callbacks.onMessage = [this](HostClientID, const TavrelMessage& message, bool) {
      if (message.is<msg::LanSessionAck>()) acked_ = true;
      if (message.is<msg::TypeText>()) hostReceived_.fetch_add(1, std::memory_order_relaxed);
    };
    service_->setCallbacks(std::move(callbacks));
    service_->start();
    waitUntil([&] { return service_->listenerPort() != 0; });

    client_ = TavrelClient::make(*clientQueue_, sockets_, *NodeKey::fromSecret(*crypto::randomSecret(32)));
    TavrelClient::Callbacks clientCallbacks;
    clientCallbacks.onMessage = [this](const TavrelMessage& message, bool) {
      if (message.is<msg::TypeText>()) clientReceived_.fetch_add(1, std::memory_order_relaxed);
    };
    client_->setCallbacks(std::move(clientCallbacks));
    client_->connect(NetEndpoint{"127.0.0.1", service_->listenerPort()});
    waitUntil([&] { return ready_.load() && client_->state() == TavrelClient::State::ready; });

    if (sealed) {
      const Bytes transcript = *crypto::randomBytes(64);
      const auto macEph = *LANSessionCrypto::generateEphemeralPrivateKey();
      const auto phoneEph = *LANSessionCrypto::generateEphemeralPrivateKey();
      const auto macPublic = LANSessionCrypto::publicKeyBytes(macEph);
      client_->expectLANSessionAccept(
          *LANSessionCrypto::deriveSession(phoneEph, macPublic, transcript));
      auto hostCrypto =
          *LANSessionCrypto::deriveSession(macEph, LANSessionCrypto::publicKeyBytes(phoneEph), transcript);
      clientQueue_->sync([] {});
      service_->sendLANSessionAccept(clientID_, Bytes(macPublic.begin(), macPublic.end()), Bytes(64), hostCrypto);
      waitUntil([&] { return acked_.load(); });
      service_->armLANSession(clientID_);
    }
  }

  ~Rig() {
    client_->close();
    service_->stop();
    service_->networkQueue().sync([] {});
  }

  HostNetworkService& service() { return *service_; }
  TavrelClient& client() { return *client_; }
  HostClientID clientID() const { return clientID_; }
  std::atomic<std::int64_t>& clientReceived() { return clientReceived_; }
  std::atomic<std::int64_t>& hostReceived() { return hostReceived_; }

 private:
  ThreadPool pool_{4};
  AsioSocketFactory sockets_{pool_.ioContext()};
  std::unique_ptr<SerialExecutor> clientQueue_ = pool_.makeQueue("client");
  std::shared_ptr<HostNetworkService> service_;
  std::shared_ptr<TavrelClient> client_;
  HostClientID clientID_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> acked_{false};
  std::atomic<std::int64_t> clientReceived_{0};
  std::atomic<std::int64_t> hostReceived_{0};
};

constexpr int kBatch = 1000;
// The process runs with the host program's allocator settings (see host/app/main.cpp).
[[maybe_unused]] const bool kAllocatorTuned = ProcessMemory::keepFreedBuffersForReuse();

// state.range(0): 1 sealed, 0 plain; state.range(1): text bytes per message.
void BM_HostToClient(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  const std::string text(static_cast<std::size_t>(state.range(1)), 'x');
  std::int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) rig.service().send(msg::TypeText{text}, rig.clientID());
    target += kBatch;
    if (!waitUntil([&] { return rig.clientReceived().load() >= target; })) {
      state.SkipWithError("messages did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(1));
}
BENCHMARK(BM_HostToClient)->ArgNames({"sealed", "bytes"})->ArgsProduct({{0, 1}, {64, 1024}})->UseRealTime();

void BM_ClientToHost(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  const std::string text(static_cast<std::size_t>(state.range(1)), 'x');
  std::int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) rig.client().send(msg::TypeText{text});
    target += kBatch;
    if (!waitUntil([&] { return rig.hostReceived().load() >= target; })) {
      state.SkipWithError("messages did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(1));
}
BENCHMARK(BM_ClientToHost)->ArgNames({"sealed", "bytes"})->ArgsProduct({{0, 1}, {64, 1024}})->UseRealTime();

// Sealed against plain in one run: two connections, one with an armed session and one
// without, take turns with a batch each, so that load on the machine falls on both alike.
// state.range(0): 0 host to client, 1 client to host; state.range(1): text bytes per message.
// Reports each side's messages per second and `ratio`, sealed over plain (1.0: sealing costs
// nothing).
void BM_ControlSealedBesidePlain(benchmark::State& state) {
  Rig plain(false);
  Rig sealed(true);
  const bool toHost = state.range(0) != 0;
  const std::string text(static_cast<std::size_t>(state.range(1)), 'x');
  std::int64_t plainTarget = 0;
  std::int64_t sealedTarget = 0;
  double plainSeconds = 0;
  double sealedSeconds = 0;
  // One batch through `rig`; its wall time, or a negative time when it did not arrive.
  auto batch = [&](Rig& rig, std::int64_t& target) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (toHost) {
        rig.client().send(msg::TypeText{text});
      } else {
        rig.service().send(msg::TypeText{text}, rig.clientID());
      }
    }
    target += kBatch;
    auto& received = toHost ? rig.hostReceived() : rig.clientReceived();
    if (!waitUntil([&] { return received.load() >= target; })) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  bool sealedFirst = false;
  for (auto _ : state) {
    // Alternate which goes first, so neither always follows the other's leftovers.
    sealedFirst = !sealedFirst;
    const double first = sealedFirst ? batch(sealed, sealedTarget) : batch(plain, plainTarget);
    const double second = sealedFirst ? batch(plain, plainTarget) : batch(sealed, sealedTarget);
    if (first < 0 || second < 0) {
      state.SkipWithError("messages did not arrive");
      break;
    }
    (sealedFirst ? sealedSeconds : plainSeconds) += first;
    (sealedFirst ? plainSeconds : sealedSeconds) += second;
    state.SetIterationTime(first + second);
  }
  if (plainSeconds > 0 && sealedSeconds > 0) {
    const double messages = static_cast<double>(state.iterations()) * kBatch;
    state.counters["plain_msgs_per_s"] = messages / plainSeconds;
    state.counters["sealed_msgs_per_s"] = messages / sealedSeconds;
    state.counters["ratio"] = plainSeconds / sealedSeconds;
  }
}
BENCHMARK(BM_ControlSealedBesidePlain)
    ->ArgNames({"to_host", "bytes"})
    ->ArgsProduct({{0, 1}, {64, 1024}})
    ->UseManualTime()
    ->MinTime(2.0);

// What the host does with one 64 KiB read of sealed 1 KiB control frames before the codec
// sees them: framing and opening. `sliced`: the channel's framer, whose bodies are slices of
// the read; otherwise the framer copying the read and every body first, as it used to.
void BM_ControlReceive(benchmark::State& state) {
  const bool sliced = state.range(0) != 0;
  const Bytes transcript = *crypto::randomBytes(32);
  const auto hostEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto deviceEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  auto host = *LANSessionCrypto::deriveSession(hostEph, LANSessionCrypto::publicKeyBytes(deviceEph), transcript);
  auto device = *LANSessionCrypto::deriveSession(deviceEph, LANSessionCrypto::publicKeyBytes(hostEph), transcript);
  LANControlChannel sender(LANControlChannel::End::device, 1 << 24);
  sender.beginHandshake(device);
  // Sealed frames fill the reads; the counters run on, so each read is sealed afresh.
  const TavrelMessage message = msg::PasteText{std::string(1000, 'x')};
  std::int64_t frames = 0;
  std::int64_t bytes = 0;
  LANControlChannel receiver(LANControlChannel::End::host, 1 << 24);
  receiver.beginHandshake(host);
  TCPMessageFramer copying(1 << 24);
  for (auto _ : state) {
    state.PauseTiming();
    Bytes read;
    while (read.size() < 64 * 1024) {
      const Bytes frame = *sender.frame(message);
      read.insert(read.end(), frame.begin(), frame.end());
    }
    const ByteBuffer buffer(std::move(read));
    state.ResumeTiming();
    auto bodies = sliced ? receiver.frames(buffer) : copying.append(buffer.view());
    for (const ByteBuffer& body : *bodies) {
      auto opened = host->openTCPBody(LANSessionCrypto::Direction::tcpC2S, body.view());
      if (!opened) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(opened->data());
      ++frames;
    }
    bytes += static_cast<std::int64_t>(buffer.size());
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ControlReceive)->ArgName("sliced")->Arg(0)->Arg(1);

// One message through both ends' channels without sockets or queues: the sender's frame(),
// the receiver's framer and openInbound(). state.range(0): 1 sealed, 0 plain; state.range(1):
// text bytes. What sealing adds here is what it costs each message on the queues of the
// loopback runs above.
void BM_ControlChannelRoundTrip(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  LANControlChannel host(LANControlChannel::End::host, 1 << 24);
  LANControlChannel device(LANControlChannel::End::device, 1 << 24);
  if (sealed) {
    const Bytes transcript = *crypto::randomBytes(32);
    const auto hostEph = *LANSessionCrypto::generateEphemeralPrivateKey();
    const auto deviceEph = *LANSessionCrypto::generateEphemeralPrivateKey();
    host.beginHandshake(
        *LANSessionCrypto::deriveSession(hostEph, LANSessionCrypto::publicKeyBytes(deviceEph), transcript));
    device.beginHandshake(
        *LANSessionCrypto::deriveSession(deviceEph, LANSessionCrypto::publicKeyBytes(hostEph), transcript));
    host.arm();
    device.arm();
  }
  const TavrelMessage message = msg::TypeText{std::string(static_cast<std::size_t>(state.range(1)), 'x')};
  for (auto _ : state) {
    auto frame = host.frame(message);
    auto bodies = device.frames(ByteBuffer(std::move(*frame)));
    auto inbound = device.openInbound(bodies->front());
    if (!inbound || !std::holds_alternative<LANControlChannel::Received>(*inbound)) {
      state.SkipWithError("not received");
      break;
    }
    benchmark::DoNotOptimize(std::get<LANControlChannel::Received>(*inbound).message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlChannelRoundTrip)->ArgNames({"sealed", "bytes"})->ArgsProduct({{0, 1}, {64, 1024}});

}  // namespace
}  // namespace tavrel
