#include "host/transport/media_route.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/check.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {

// --- VideoInFlight

std::size_t VideoInFlight::writeOffStale(double now) {
  const double cutoff = now - staleAfter;
  const auto firstFresh = std::find_if(sentAt_.begin(), sentAt_.end(), [cutoff](double t) { return t > cutoff; });
  const auto removed = static_cast<std::size_t>(firstFresh - sentAt_.begin());
  sentAt_.erase(sentAt_.begin(), firstFresh);
  return removed;
}

bool VideoInFlight::admits(bool isKeyFrame) const {
  const std::size_t cap = isKeyFrame ? maxFrames + keyFrameReserve : maxFrames;
  return sentAt_.size() < cap;
}

void VideoInFlight::release() {
  if (!sentAt_.empty()) sentAt_.erase(sentAt_.begin());
}

// --- CameraFrameAssembly

std::optional<Bytes> CameraFrameAssembly::add(const UDPFragment& fragment, double now) {
  const std::uint32_t sequence = fragment.frameSequence;
  auto it = partial_.find(sequence);
  if (it != partial_.end()) {
    // A forged or confused sender; joining it would corrupt the frame.
    if (it->second.totalFragments != fragment.totalFragments) return std::nullopt;
  } else {
    if (latest_ && UDPVideoFraming::isNewer(sequence, *latest_)) {
      for (auto older = partial_.begin(); older != partial_.end();) {
        older = UDPVideoFraming::isNewer(sequence, older->first) ? erase(older) : std::next(older);
      }
    }
    prune(now);
    UDPFragmentBuffer buffer;
    buffer.frameSequence = sequence;
    buffer.totalFragments = fragment.totalFragments;
    buffer.isKeyFrame = fragment.isKeyFrame;
    buffer.startTime = now;
    it = partial_.emplace(sequence, std::move(buffer)).first;
  }
  const auto stored = it->second.fragments.find(fragment.fragIndex);
  const std::size_t replaced = stored == it->second.fragments.end() ? 0 : fragmentCost(stored->second.size());
  const std::size_t incoming = fragmentCost(fragment.payload.size());
  if (incoming > replaced && !makeRoom(incoming - replaced, it)) {
    // This frame alone would hold more than a client may make the host keep.
    erase(it);
    return std::nullopt;
  }
  if (!it->second.store(fragment.fragIndex, fragment.totalFragments, fragment.payload)) return std::nullopt;
  bufferedBytes_ = bufferedBytes_ + incoming - replaced;
  costs_[sequence] += incoming - replaced;
  if (!it->second.isComplete()) return std::nullopt;
  auto joined = it->second.reassemble();
  erase(it);
  return joined;
}

void CameraFrameAssembly::noteDelivered(std::uint32_t frameSequence) {
  if (!latest_ || UDPVideoFraming::isNewer(frameSequence, *latest_)) latest_ = frameSequence;
}

std::size_t CameraFrameAssembly::costOf(std::uint32_t frameSequence) const {
  const auto it = costs_.find(frameSequence);
  return it == costs_.end() ? 0 : it->second;
}

CameraFrameAssembly::Partials::iterator CameraFrameAssembly::erase(Partials::iterator it) {
  bufferedBytes_ -= std::min(bufferedBytes_, costOf(it->first));
  costs_.erase(it->first);
  return partial_.erase(it);
}

void CameraFrameAssembly::clear() {
  partial_.clear();
  costs_.clear();
  bufferedBytes_ = 0;
}

bool CameraFrameAssembly::makeRoom(std::size_t more, Partials::const_iterator keep) {
  const std::size_t kept = costOf(keep->first);
  if (kept + more > maxBufferedBytes) return false;
  while (bufferedBytes_ + more > maxBufferedBytes) {
    auto oldest = partial_.end();
    for (auto candidate = partial_.begin(); candidate != partial_.end(); ++candidate) {
      if (candidate == keep) continue;
      if (oldest == partial_.end() || candidate->second.startTime < oldest->second.startTime) oldest = candidate;
    }
    if (oldest == partial_.end()) return false;
    erase(oldest);
  }
  return true;
}

void CameraFrameAssembly::prune(double now) {
  if (partial_.empty()) return;
  const double cutoff = now - partialLifetime;
  for (auto it = partial_.begin(); it != partial_.end();) {
    it = it->second.startTime < cutoff ? erase(it) : std::next(it);
  }
  // Leaves room for the frame about to be added.
  while (partial_.size() > maxPartialFrames - 1) {
    auto oldest = std::min_element(partial_.begin(), partial_.end(), [](const auto& a, const auto& b) {
      return a.second.startTime < b.second.startTime;
    });
    erase(oldest);
  }
}

// --- MediaRoute

MediaRoute::MediaRoute(HostClientID id, std::shared_ptr<UdpConnection> udp, std::shared_ptr<LANSessionCrypto> crypto,
                       QueueFactory& queues)
    : id(id),
      udp(std::move(udp)),
      crypto(std::move(crypto)),
      queue(queues.makeQueue("quolm.tavrel.media." + id.shortID())) {}

// --- Sealed sends

std::expected<ByteBuffer, LANSessionCrypto::SessionError> MediaRoute::sealVideoFrame(
    const VideoFrameData& frame, std::optional<std::uint16_t> desk) {
  requireOn(*queue);
  Bytes head;
  TavrelBinaryCodec::encodeVideoFrameHead(frame, desk, head);
  const ByteView picture = frame.bufferData.view();
  // Written in full by the seal: no zero-fill of a frame's worth of bytes first.
  ByteBuffer::Draft out(head.size() + picture.size() + LANSessionCrypto::sealOverhead);
  auto sealed = crypto->sealInto(LANSessionCrypto::Direction::udpS2C, head, picture, out.bytes());
  if (!sealed) return std::unexpected(sealed.error());
  return std::move(out).finish();
}

std::expected<ByteBuffer, LANSessionCrypto::SessionError> MediaRoute::seal(ByteView plain) {
  requireOn(*queue);
  ByteBuffer::Draft out(plain.size() + LANSessionCrypto::sealOverhead);
  auto sealed = crypto->sealInto(LANSessionCrypto::Direction::udpS2C, plain, out.bytes());
  if (!sealed) return std::unexpected(sealed.error());
  return std::move(out).finish();
}

std::optional<MediaRoute::Sent> MediaRoute::sendFragments(const ByteBuffer& sealed, std::uint8_t marker,
                                                          std::uint32_t sequence, bool isKeyFrame,
                                                          std::optional<std::uint16_t> desk,
                                                          UdpConnection::SendCompletion lastDone) {
  requireOn(*queue);
  auto parts = UDPVideoFraming::fragmentParts(sealed, isKeyFrame, sequence, marker, desk,
                                              TavrelConstants::udpFragmentPayloadCapacity);
  if (!parts) return std::nullopt;
  const std::size_t count = parts->size();
  std::vector<UdpConnection::Parts> datagrams;
  datagrams.reserve(count);
  for (auto& part : *parts) datagrams.push_back({std::move(part.header), std::move(part.payload)});
  // Handed over together: the socket passes the whole message to the kernel in few calls.
  const bool leftAtOnce = udp->sendBatch(std::move(datagrams), std::move(lastDone));
  return Sent{count, leftAtOnce};
}

void MediaRoute::sendWhole(std::uint8_t marker, const ByteBuffer& sealed) {
  requireOn(*queue);
  udp->sendParts(ByteBuffer(Bytes{marker}), sealed);
}

}  // namespace tavrel
