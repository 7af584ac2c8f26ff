// What a peer-to-peer client sends, from arbitrary bytes: a phone dials the host's transport
// over a simulated network and writes control frames (length prefixes of any value, cut
// anywhere), opens streams of any kind (file bodies, camera frames, mic bundles, kinds only
// the host may open), finishes or leaves them open, sends datagrams, lets time pass and dials
// again. After every step: what the host delivers is what the framing allows (file chunks
// within the lane's chunk size and contiguous, digests whole or empty, camera frames within
// their bound), no more messages than the bytes could carry, and the host keeps at most one
// session per dialled connection.
//
// Each input is a script of one-byte operations, each followed by its own operand bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "base/run_on_scheduler.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/transport/host_p2p_transport.h"
#include "platform/p2p/sim/sim_net.h"

using namespace tavrel;

namespace {

constexpr char kRelay[] = "https://relay-use.tavrel.invalid/";
constexpr int kMostDials = 4;
constexpr std::size_t kMostOpenStreams = 48;

struct Reader {
  const std::uint8_t* at;
  const std::uint8_t* end;
  std::uint8_t byte() { return at < end ? *at++ : 0; }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return value;
  }
  Bytes bytes(std::size_t count) {
    const std::size_t n = std::min(count, static_cast<std::size_t>(end - at));
    Bytes out(at, at + n);
    at += n;
    return out;
  }
  bool done() const { return at >= end; }
};

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "p2p_inbound invariant broken: %s\n", what);
  std::abort();
}

Bytes littleEndian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

class Harness {
 public:
  Harness() {
    net_->addRelay(kRelay, SimPathSettings{.rttSeconds = 0.05});
    HostP2PTransport::Environment environment;
    environment.queues = &scheduler_;
    environment.network = net_->machine("host");
    environment.loadNodeSecret = []() -> std::expected<crypto::SecretBytes, std::string> {
      return crypto::SecretBytes::copyOf(Bytes(32, 0x42));
    };
    environment.relays = [] { return std::vector<RelayEndpoint>{{kRelay, 7842, std::string(64, 'c')}}; };
    environment.loadBoundSockets = [] { return std::vector<std::string>{}; };
    environment.storeBoundSockets = [](const std::vector<std::string>&) {};
    transport_ = HostP2PTransport::make(std::move(environment));
    HostP2PTransport::Callbacks callbacks;
    callbacks.onClientAdded = [this](HostClientID) { ++added_; };
    callbacks.onClientRemoved = [this](HostClientID) { ++removed_; };
    callbacks.allocateClientID = []() -> std::optional<HostClientID> { return HostClientID{Uuid::random()}; };
    callbacks.onMessage = [this](HostClientID, const TavrelMessage& message) { received(message); };
    transport_->setCallbacks(std::move(callbacks));
    transport_->start();
    scheduler_.advance(0.5);
  }

  ~Harness() {
    streams_.clear();
    connection_.reset();
    phone_.reset();
    transport_->stop();
    scheduler_.advance(1.0);
    transport_.reset();
    net_.reset();
    scheduler_.runUntilIdle();
  }

  void step(Reader& in) {
    switch (in.byte() % 9) {
      case 0:  // raw control bytes: any length prefix, any cut
        writeControl(in.bytes(in.byte()));
        break;
      case 1: {  // one well-framed control body
        Bytes body = in.bytes(in.byte());
        Bytes frame = littleEndian(static_cast<std::uint32_t>(body.size()));
        frame.insert(frame.end(), body.begin(), body.end());
        writeControl(std::move(frame));
        break;
      }
      case 2: {  // a stream of any kind with raw bytes, finished or left open
        const std::uint8_t kind = in.byte();
        const std::uint8_t flags = in.byte();
        Bytes bytes{kind};
        Bytes rest = in.bytes(flags & 0x7F);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        openStream(std::move(bytes), (flags & 0x80) == 0);
        break;
      }
      case 3: {  // a file body: transfer id, then chunk and end frames of fuzzed lengths
        // A transfer id the script cannot guess, so that control messages cannot pose as its chunks.
        Bytes bytes{static_cast<std::uint8_t>(TavrelP2PConstants::UniStreamKind::fileBody)};
        const Uuid id = Uuid::random();
        bytes.insert(bytes.end(), id.bytes.begin(), id.bytes.end());
        fileOffsets_[id] = 0;
        const int frames = in.byte() % 6;
        for (int i = 0; i < frames; ++i) {
          const std::uint8_t tag = in.byte();
          bytes.push_back(tag);
          const std::uint32_t length = in.u32() % 300;
          Bytes lengthBytes = littleEndian(length);
          bytes.insert(bytes.end(), lengthBytes.begin(), lengthBytes.end());
          Bytes payload = in.bytes(length);
          bytes.insert(bytes.end(), payload.begin(), payload.end());
        }
        openStream(std::move(bytes), (in.byte() & 1) == 0);
        break;
      }
      case 4: {  // a camera frame's stream
        Bytes bytes{static_cast<std::uint8_t>(TavrelP2PConstants::UniStreamKind::cameraFrame)};
        Bytes body = in.bytes(in.byte() * 2u);
        bytes.insert(bytes.end(), body.begin(), body.end());
        openStream(std::move(bytes), true);
        break;
      }
      case 5:  // a datagram
        if (connection_) {
          Bytes datagram = in.bytes(in.byte());
          sentBytes_ += datagram.size();
          ++sentUnits_;
          (void)connection_->sendDatagram(ByteBuffer(std::move(datagram)));
        }
        break;
      case 6:  // time passes: heartbeats, deadlines, reorder gaps
        scheduler_.advance(static_cast<double>(in.byte()) / 16.0);
        break;
      case 7:  // the phone leaves its open streams, or finishes them
        for (auto& stream : streams_) (void)((in.byte() & 1) ? stream->finish() : stream->reset(0));
        streams_.clear();
        break;
      default:
        if (dials_ < kMostDials) dial();
        break;
    }
    scheduler_.advance(0.2);
    checkInvariants();
  }

  void dial() {
    ++dials_;
    streams_.clear();
    if (connection_) {
      connection_->close(0, {});
      scheduler_.advance(1.0);  // the host sees the old session end before the new one starts
    }
    connection_.reset();
    control_.reset();
    auto host = transport_->queue().sync([this] { return transport_->endpoint(); });
    if (!host) return;
    if (!phone_) {
      P2PBindOptions options;
      options.secretKey = crypto::SecretBytes::copyOf(Bytes(32, 0x07));
      options.alpns = {"quolm.tavrel/1"};
      options.takesDatagrams = true;
      auto bound = run(net_->machine("phone")->bind(std::move(options)));
      if (!bound || !*bound) return;
      phone_ = **bound;
    }
    P2PEndpointAddress address = host->address();
    address.relayURL.reset();
    auto connected = run(phone_->connect(address));
    if (!connected || !*connected) return;
    connection_ = **connected;
    auto pair = run(connection_->openBi());
    if (!pair || !*pair) return;
    control_ = pair->value().send;
    writeControl(TavrelBinaryCodec::encodeWithLengthPrefix(TavrelMessage(msg::Ping{})));
  }

 private:
  template <class T>
  std::optional<T> run(Task<T> task, double seconds = 2.0) {
    return runOnScheduler(scheduler_, std::move(task), seconds, 0.01);
  }

  void writeControl(Bytes bytes) {
    if (!control_) return;
    sentBytes_ += bytes.size();
    // A write the host no longer reads waits for room; the deadline lets the script go on.
    (void)run(control_->writeAll(ByteBuffer(std::move(bytes))), 0.5);
  }

  void openStream(Bytes bytes, bool finish) {
    if (!connection_ || streams_.size() >= kMostOpenStreams) return;
    auto opened = run(connection_->openUni(), 0.5);
    if (!opened || !*opened) return;
    auto stream = **opened;
    sentBytes_ += bytes.size();
    ++sentUnits_;
    (void)run(stream->writeAll(ByteBuffer(std::move(bytes))), 0.5);
    if (finish) {
      (void)stream->finish();
    } else {
      streams_.push_back(std::move(stream));
    }
  }

  void received(const TavrelMessage& message) {
    ++messages_;
    if (const auto* chunk = message.getIf<msg::FileChunk>()) {
      const auto next = fileOffsets_.find(chunk->transferID);
      if (next == fileOffsets_.end()) return;  // a control message's, or a raw stream's
      check(!chunk->bytes.empty(), "an empty file chunk was delivered");
      check(chunk->bytes.size() <= static_cast<std::size_t>(TavrelConstants::fileChunkBytesP2P),
            "a file chunk beyond the lane's chunk size");
      check(chunk->offset == next->second, "file chunks out of order or with a gap");
      next->second += chunk->bytes.size();
    } else if (const auto* end = message.getIf<msg::FileEnd>()) {
      const auto ended = fileOffsets_.find(end->transferID);
      if (ended == fileOffsets_.end()) return;
      check(end->sha256.empty() || end->sha256.size() == 32, "a file end with a partial digest");
      fileOffsets_.erase(ended);
    } else if (const auto* frame = message.getIf<msg::CameraFrame>()) {
      check(frame->frame.bufferData.size() <= HostP2PTransport::maxCameraFrameBytes,
            "a camera frame beyond its bound");
    }
  }

  void checkInvariants() const {
    // A message needs at least a byte of what was sent, and a broken file body one end more.
    check(messages_ <= sentBytes_ + sentUnits_, "more messages than the bytes could carry");
    check(added_ >= removed_ && added_ - removed_ <= 1, "more than one session for one dialled connection");
    check(added_ <= static_cast<std::size_t>(dials_), "a session nobody dialled");
  }

  ManualScheduler scheduler_;
  std::unique_ptr<SimNet> net_ = std::make_unique<SimNet>(scheduler_, 3);
  std::shared_ptr<HostP2PTransport> transport_;
  std::shared_ptr<P2PEndpoint> phone_;
  std::shared_ptr<P2PConnection> connection_;
  std::shared_ptr<P2PSendStream> control_;
  std::vector<std::shared_ptr<P2PSendStream>> streams_;
  std::map<Uuid, std::uint64_t> fileOffsets_;
  int dials_ = 0;
  std::size_t added_ = 0;
  std::size_t removed_ = 0;
  std::size_t messages_ = 0;
  std::size_t sentBytes_ = 0;
  std::size_t sentUnits_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, data + size};
  Harness harness;
  harness.dial();
  for (int steps = 0; steps < 64 && !in.done(); ++steps) harness.step(in);
  return 0;
}
