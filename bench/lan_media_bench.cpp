// LAN video over loopback: 100 kB frames from HostNetworkService::sendVideo to the reference
// client's rejoined, opened and decoded frame, in datagrams per second, beside the raw cost
// of encoding, sealing and cutting the same frame (no sockets, no queues). The difference is
// what the route's queue hops, the kernel's UDP path and the client's reassembly add.
//
// The end-to-end run keeps at most two frames on the way, so a lost datagram stays unlikely
// with the kernel's default receive buffer; a frame not rejoined within 0.5 s is counted in
// "lost" and the run goes on.
//
// BM_MediaRouteBesidePlainUdp measures the route and its limit side by side in one run: the
// bare system doing the same work over a plain UDP socket pair (each frame sealed with the
// same engine, cut into the same 1,452-byte datagrams handed to the kernel as the route hands
// them, read as the client reads them, rejoined into one buffer and opened), same window,
// same buffers; "ratio" is route / plain.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread_pool.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "base/crypto/keyed_aes_gcm.h"
#include "core/protocol/link_seal.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/udp_video_framing.h"
#include "host/transport/host_network_service.h"
#include "platform/system/process_memory.h"
#include "platform/net/sim/sim_service_advertiser.h"
#include "tests/support/lan_media_peer.h"
#include "tools/tavrel-client/client_media_route.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 100'000;
// The process runs with the host program's allocator settings (see host/app/main.cpp).
[[maybe_unused]] const bool kAllocatorTuned = ProcessMemory::keepFreedBuffersForReuse();

VideoFrameData frame100k() {
  VideoFrameData frame;
  Bytes data(kFrameBytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  frame.bufferData = ByteBuffer(std::move(data));
  frame.width = 1920;
  frame.height = 1080;
  return frame;
}

template <class Predicate>
bool waitFor(Predicate done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A host service and one armed client with a published media route, on a real thread pool.
class LoopbackRoute {
 public:
  LoopbackRoute() : pool_(3), main_(pool_.makeQueue("main")), clientQueue_(pool_.makeQueue("client")) {}

  ~LoopbackRoute() {
    if (media_) media_->cancel();
    if (control_) control_->cancel();
    service_.reset();
  }

  bool start() {
    HostNetworkService::Environment environment;
    environment.queues = &pool_;
    environment.sockets = &sockets_;
    environment.mainActor = main_.get();
    environment.listenHost = "127.0.0.1";
    environment.localMacName = [] { return std::string("Bench Host"); };
    environment.makeAdvertiser = [](Executor& events) { return std::make_unique<SimServiceAdvertiser>(events); };
    service_ = HostNetworkService::make(std::move(environment));
    HostNetworkService::Callbacks callbacks;
    callbacks.allocateClientID = [] { return std::optional<HostClientID>(HostClientID{Uuid::random()}); };
    callbacks.onControlReady = [this](HostClientID id) {
      std::lock_guard lock(mutex_);
      client_ = id;
    };
    service_->setCallbacks(std::move(callbacks));
    service_->start();
    if (!waitFor([&] { return service_->listenerPort() != 0; }, 5)) return false;

    control_ = sockets_.dial(NetEndpoint{"127.0.0.1", service_->listenerPort()});
    control_->setStateHandler([](TcpConnection::State, const std::optional<NetError>&) {});
    control_->start(*clientQueue_);
    if (!waitFor([&] { return clientID().has_value(); }, 5)) return false;
    const HostClientID id = *clientID();

    keys_ = testing::LANCryptoPair::make();
    service_->sendLANSessionAccept(id, keys_.macEphPublic, Bytes(64, 0), keys_.host);
    service_->armLANSession(id);

    auto made = ClientMediaRoute::make(sockets_, *clientQueue_, keys_.device, "127.0.0.1", "127.0.0.1");
    if (!made) return false;
    media_ = *made;
    ClientMediaRoute::Callbacks clientCallbacks;
    clientCallbacks.onHostOpened = [this](const NetEndpoint&) { opened_ = true; };
    clientCallbacks.onMessage = [this](const ClientMediaRoute::Received& received) {
      if (received.message.is<msg::VideoFrame>()) {
        datagrams_ += received.datagrams;
        frames_ += 1;
      }
    };
    media_->setCallbacks(std::move(clientCallbacks));
    media_->start();
    const Bytes body = *keys_.device->sealTCPBodyClientToServer(TavrelBinaryCodec::encode(media_->udpPortMessage()));
    control_->send(ByteBuffer(TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(body))));
    return waitFor([&] { return opened_.load() && service_->mediaRoute(id) != nullptr; }, 5);
  }

  // Sends `count` frames with at most `window` on the way; the datagrams rejoined per second.
  double datagramsPerSecond(const VideoFrameData& frame, std::int64_t count, std::int64_t window) {
    const HostClientID id = client();
    const std::int64_t framesBefore = frames();
    const std::int64_t datagramsBefore = datagrams();
    std::int64_t lost = 0;
    const auto started = Clock::now();
    for (std::int64_t sent = 1; sent <= count; ++sent) {
      service_->sendVideo(frame, id);
      const std::int64_t need = sent - window + 1;
      if (!waitFor([&] { return frames() - framesBefore + lost >= need; }, 0.5)) ++lost;
    }
    waitFor([&] { return frames() - framesBefore + lost >= count; }, 0.5);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return static_cast<double>(datagrams() - datagramsBefore) / seconds;
  }

  HostNetworkService& service() { return *service_; }
  HostClientID client() { return *clientID(); }
  std::int64_t frames() const { return frames_.load(); }
  std::int64_t datagrams() const { return datagrams_.load(); }

 private:
  std::optional<HostClientID> clientID() {
    std::lock_guard lock(mutex_);
    return client_;
  }

  ThreadPool pool_;
  AsioSocketFactory sockets_{pool_.ioContext()};
  std::unique_ptr<SerialExecutor> main_;
  std::unique_ptr<SerialExecutor> clientQueue_;
  std::shared_ptr<HostNetworkService> service_;
  std::shared_ptr<TcpConnection> control_;
  std::shared_ptr<ClientMediaRoute> media_;
  testing::LANCryptoPair keys_;
  std::mutex mutex_;
  std::optional<HostClientID> client_;
  std::atomic<bool> opened_{false};
  std::atomic<std::int64_t> frames_{0};
  std::atomic<std::int64_t> datagrams_{0};
};

void sendVideoToRejoinedFrame(benchmark::State& state) {
  LoopbackRoute route;
  if (!route.start()) {
    state.SkipWithError("could not set up the loopback route");
    return;
  }
  const VideoFrameData frame = frame100k();
  const HostClientID client = route.client();
  constexpr std::int64_t window = 2;
  std::int64_t sent = 0;
  std::int64_t lost = 0;
  const std::int64_t framesBefore = route.frames();
  const std::int64_t datagramsBefore = route.datagrams();
  for (auto _ : state) {
    route.service().sendVideo(frame, client);
    ++sent;
    const std::int64_t need = sent - window + 1;
    if (!waitFor([&] { return route.frames() - framesBefore + lost >= need; }, 0.5)) ++lost;
  }
  waitFor([&] { return route.frames() - framesBefore + lost >= sent; }, 0.5);
  state.SetItemsProcessed(route.datagrams() - datagramsBefore);
  state.SetBytesProcessed((route.frames() - framesBefore) * static_cast<std::int64_t>(kFrameBytes));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(route.frames() - framesBefore),
                                                  benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(sent - (route.frames() - framesBefore));
}
BENCHMARK(sendVideoToRejoinedFrame)->UseRealTime()->MinTime(2.0);

// The limit: the bare system doing the work the route must do, on a plain connected UDP
// socket pair on loopback with the same socket buffers. The sending thread seals each frame
// (its encoded head and its picture, as the route does) with the same AES-GCM engine and
// blob layout straight into one reused buffer, and hands the kernel the same datagrams (a
// fragment header and a slice of the sealed frame, gathered) in sendmmsg batches of the
// route's size. A reader thread takes the datagrams with the call and batch size the
// client's socket uses (recvmmsg, what the kernel holds up to the batch), lays each payload
// at its place in one flat frame buffer and opens the frame where it lies once every
// fragment is in. Same window of frames on the way.
class PlainUdpPair {
 public:
  // Datagrams per sendmmsg call in the route's socket (AsioUdpConnection).
  static constexpr std::size_t kRouteSendBatch = 64;
  // Datagrams per read in the client's socket (one call for what the kernel holds).
  static constexpr std::size_t kClientReadBatch = UdpConnection::maxReceiveBatch;
  static constexpr std::uint8_t kDirection = static_cast<std::uint8_t>(LANSessionCrypto::Direction::udpS2C);

  PlainUdpPair()
      : sealer_(*crypto::KeyedAesGcm::make(Bytes(crypto::KeyedAesGcm::kKeySize, 0x42))),
        opener_(*crypto::KeyedAesGcm::make(Bytes(crypto::KeyedAesGcm::kKeySize, 0x42))) {
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    receiver_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int sendBuffer = HostNetworkService::mediaSendBufferBytes;
    const int receiveBuffer = 4 * 1024 * 1024;  // the reference client's
    ::setsockopt(sender_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &length);
    ok_ = ::connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval wake{0, 100'000};
    ::setsockopt(receiver_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    reader_ = std::thread([this] { read(); });
  }
  ~PlainUdpPair() {
    stop_ = true;
    reader_.join();
    ::close(sender_);
    ::close(receiver_);
  }
  bool ok() const { return ok_; }

  // The datagrams of opened frames per second.
  double datagramsPerSecond(const VideoFrameData& frame, std::int64_t count, std::int64_t window) {
    Bytes head;
    TavrelBinaryCodec::encodeVideoFrameHead(frame, std::nullopt, head);
    const ByteView picture = frame.bufferData.view();
    const std::size_t sealedBytes = head.size() + picture.size() + LANSessionCrypto::sealOverhead;
    const std::size_t share = TavrelConstants::udpFragmentPayloadCapacity - UDPVideoFraming::headerBytes;
    const std::size_t perFrame = (sealedBytes + share - 1) / share;
    std::vector<std::uint8_t> sealed(sealedBytes);
    std::vector<std::uint8_t> headers(perFrame * UDPVideoFraming::headerBytes);
    std::vector<std::array<iovec, 2>> pieces(perFrame);
    std::vector<mmsghdr> messages(perFrame);
    link_seal::Salt salt{1, 2, 3, 4};
    const auto sendFrame = [&] {
      const std::uint32_t sequence = sequence_++;
      if (!link_seal::sealInto(sealer_, salt, kDirection, sequence, head, picture, sealed)) return;
      for (std::size_t i = 0; i < perFrame; ++i) {
        std::uint8_t* h = headers.data() + i * UDPVideoFraming::headerBytes;
        h[0] = TavrelConstants::udpVideoMarker;
        for (int b = 0; b < 4; ++b) h[1 + b] = static_cast<std::uint8_t>(sequence >> (8 * b));
        h[5] = static_cast<std::uint8_t>(i);
        h[6] = static_cast<std::uint8_t>(i >> 8);
        h[7] = static_cast<std::uint8_t>(perFrame);
        h[8] = static_cast<std::uint8_t>(perFrame >> 8);
        h[9] = 0;
        const std::size_t from = i * share;
        pieces[i][0] = {h, UDPVideoFraming::headerBytes};
        pieces[i][1] = {sealed.data() + from, std::min(share, sealedBytes - from)};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = pieces[i].data();
        messages[i].msg_hdr.msg_iovlen = 2;
      }
      for (std::size_t done = 0; done < perFrame;) {
        const auto batch = static_cast<unsigned>(std::min(kRouteSendBatch, perFrame - done));
        const int sent = ::sendmmsg(sender_, messages.data() + done, batch, 0);
        if (sent <= 0) break;
        done += static_cast<std::size_t>(sent);
      }
    };
    const std::int64_t framesBefore = frames_.load();
    const std::int64_t datagramsBefore = datagrams_.load();
    std::int64_t lost = 0;
    const auto frames = [&] { return frames_.load() - framesBefore; };
    const auto started = Clock::now();
    for (std::int64_t sent = 1; sent <= count; ++sent) {
      sendFrame();
      const std::int64_t need = sent - window + 1;
      if (!waitFor([&] { return frames() + lost >= need; }, 0.5)) ++lost;
    }
    waitFor([&] { return frames() + lost >= count; }, 0.5);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return static_cast<double>(datagrams_.load() - datagramsBefore) / seconds;
  }

 private:
  // The reader: each payload to its place in the frame, the frame opened when whole.
  void read() {
    constexpr std::size_t slot = 65536;
    constexpr std::size_t batch = kClientReadBatch;
    const std::size_t share = TavrelConstants::udpFragmentPayloadCapacity - UDPVideoFraming::headerBytes;
    std::vector<std::uint8_t> slots(batch * slot);
    std::array<iovec, batch> pieces{};
    std::array<mmsghdr, batch> messages{};
    std::vector<std::uint8_t> joined;
    std::vector<bool> have;
    std::uint32_t current = 0;
    std::size_t total = 0, arrived = 0, joinedBytes = 0;
    bool open = false;
    while (!stop_.load()) {
      for (std::size_t i = 0; i < batch; ++i) {
        pieces[i] = {slots.data() + i * slot, slot};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(receiver_, messages.data(), batch, MSG_WAITFORONE, nullptr);
      for (int m = 0; m < got; ++m) {
        const std::size_t n = messages[m].msg_len;
        if (n < UDPVideoFraming::headerBytes + 1) continue;
        const std::uint8_t* h = slots.data() + static_cast<std::size_t>(m) * slot;
        const std::uint32_t sequence = static_cast<std::uint32_t>(h[1]) | static_cast<std::uint32_t>(h[2]) << 8 |
                                       static_cast<std::uint32_t>(h[3]) << 16 | static_cast<std::uint32_t>(h[4]) << 24;
        const std::size_t index = h[5] | h[6] << 8;
        const std::size_t count = h[7] | h[8] << 8;
        if (!open || sequence != current) {
          current = sequence;
          total = count;
          arrived = 0;
          joinedBytes = 0;
          joined.resize(count * share);
          have.assign(count, false);
          open = true;
        }
        if (index >= total || have[index]) continue;
        const std::size_t payload = n - UDPVideoFraming::headerBytes;
        std::memcpy(joined.data() + index * share, h + UDPVideoFraming::headerBytes, payload);
        have[index] = true;
        joinedBytes += payload;
        if (++arrived < total) continue;
        open = false;
        const ByteView blob(joined.data(), joinedBytes);
        const std::span<std::uint8_t> plain(joined.data() + LANSessionCrypto::gcmNonceLength,
                                            joinedBytes - LANSessionCrypto::sealOverhead);
        if (!link_seal::openInto(opener_, kDirection, blob, plain)) continue;
        datagrams_.fetch_add(static_cast<std::int64_t>(total));
        frames_.fetch_add(1);
      }
    }
  }

  crypto::KeyedAesGcm sealer_;
  crypto::KeyedAesGcm opener_;
  int sender_ = -1;
  int receiver_ = -1;
  bool ok_ = false;
  std::uint32_t sequence_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> frames_{0};
  std::atomic<std::int64_t> datagrams_{0};
  std::thread reader_;
};

// Both in one run, in alternating rounds of 200 frames; "ratio" is the median of the rounds'
// route/plain datagram rates.
void BM_MediaRouteBesidePlainUdp(benchmark::State& state) {
  LoopbackRoute route;
  PlainUdpPair plain;
  if (!route.start() || !plain.ok()) {
    state.SkipWithError("could not set up the loopback pair");
    return;
  }
  const VideoFrameData frame = frame100k();
  constexpr std::int64_t window = 2;
  constexpr std::int64_t rounds = 200;
  // As many datagrams as the route cuts the sealed frame into.
  const auto sealedBytes = static_cast<std::int64_t>(TavrelBinaryCodec::encode(msg::VideoFrame{frame}).size() +
                                                     LANSessionCrypto::sealOverhead);
  const std::int64_t payload = TavrelConstants::udpFragmentPayloadCapacity - UDPVideoFraming::headerBytes;
  const std::int64_t perFrame = (sealedBytes + payload - 1) / payload;
  std::vector<double> ratios;
  double routeRate = 0, plainRate = 0;
  for (auto _ : state) {
    const double p = plain.datagramsPerSecond(frame, rounds, window);
    const double r = route.datagramsPerSecond(frame, rounds, window);
    plainRate += p;
    routeRate += r;
    ratios.push_back(r / p);
  }
  std::sort(ratios.begin(), ratios.end());
  const auto n = static_cast<double>(state.iterations());
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
  state.counters["route_dgram/s"] = routeRate / n;
  state.counters["plain_dgram/s"] = plainRate / n;
  state.counters["dgram/frame"] = static_cast<double>(perFrame);
}
BENCHMARK(BM_MediaRouteBesidePlainUdp)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cuts a sealed frame into the route's datagrams, as the route does; answers how many.
std::int64_t cutIntoDatagrams(const ByteBuffer& sealed, std::uint32_t sequence) {
  auto parts = UDPVideoFraming::fragmentParts(sealed, false, sequence, TavrelConstants::udpVideoMarker, std::nullopt,
                                              TavrelConstants::udpFragmentPayloadCapacity);
  benchmark::DoNotOptimize(parts->data());
  return static_cast<std::int64_t>(parts->size());
}

// What sendVideo does to a frame on the route's queue, without the sends: the frame's head
// encoded, head and picture sealed where they lie into one buffer, and that cut into headers
// and slices for gather writes.
void sealAndFragment(benchmark::State& state) {
  const auto keys = testing::LANCryptoPair::make();
  const VideoFrameData frame = frame100k();
  std::uint32_t sequence = 0;
  std::int64_t datagrams = 0;
  for (auto _ : state) {
    Bytes head;
    TavrelBinaryCodec::encodeVideoFrameHead(frame, std::nullopt, head);
    const ByteView picture = frame.bufferData.view();
    Bytes out(head.size() + picture.size() + LANSessionCrypto::sealOverhead);
    if (!keys.host->sealInto(LANSessionCrypto::Direction::udpS2C, head, picture, out)) {
      state.SkipWithError("seal failed");
    }
    const ByteBuffer sealed(std::move(out));
    datagrams += cutIntoDatagrams(sealed, sequence++);
  }
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(sealAndFragment);

// The way before it, for comparison: the whole message encoded (the picture copied) with room
// for the seal around it, sealed in place, and cut the same way.
void encodeSealInPlaceAndFragment(benchmark::State& state) {
  const auto keys = testing::LANCryptoPair::make();
  const VideoFrameData frame = frame100k();
  constexpr TavrelBinaryCodec::Room room{LANSessionCrypto::gcmNonceLength,
                                         LANSessionCrypto::sealOverhead - LANSessionCrypto::gcmNonceLength};
  std::uint32_t sequence = 0;
  std::int64_t datagrams = 0;
  for (auto _ : state) {
    Bytes laidOut;
    TavrelBinaryCodec::encodeVideoFrame(frame, TavrelMessageType::videoFrame, laidOut, room);
    const std::size_t plainBytes = laidOut.size() - room.front;
    laidOut.resize(laidOut.size() + room.back);
    if (!keys.host->sealInto(LANSessionCrypto::Direction::udpS2C, ByteView(laidOut).subspan(room.front, plainBytes),
                             laidOut)) {
      state.SkipWithError("seal failed");
    }
    const ByteBuffer sealed(std::move(laidOut));
    datagrams += cutIntoDatagrams(sealed, sequence++);
  }
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(encodeSealInPlaceAndFragment);

}  // namespace
