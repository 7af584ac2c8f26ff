#include "core/protocol/udp_fragment_buffer.h"

#include <iterator>

namespace tavrel {

bool UDPFragmentBuffer::store(std::int64_t index, std::int64_t total, ByteBuffer payload) {
  if (total != totalFragments || index < 0 || index >= totalFragments) return false;
  fragments[index] = std::move(payload);
  return true;
}

std::int64_t UDPFragmentBuffer::byteCount() const {
  std::int64_t total = 0;
  for (const auto& [index, payload] : fragments) total += static_cast<std::int64_t>(payload.size());
  return total;
}

std::optional<Bytes> UDPFragmentBuffer::reassemble() const {
  Bytes joined;
  joined.reserve(static_cast<std::size_t>(byteCount()));
  for (std::int64_t index = 0; index < totalFragments; ++index) {
    auto it = fragments.find(index);
    if (it == fragments.end()) return std::nullopt;
    joined.insert(joined.end(), it->second.begin(), it->second.end());
  }
  return joined;
}

UDPFragmentAssembler::UDPFragmentAssembler(Limits limits) : limits_(limits) {
  if (limits_.maxOpenBuffers == 0) limits_.maxOpenBuffers = 1;
}

UDPFragmentAssembler::Buffers::iterator UDPFragmentAssembler::oldest() {
  auto result = buffers_.begin();
  for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
    if (UDPVideoFraming::isNewer(result->first, it->first)) result = it;
  }
  return result;
}

void UDPFragmentAssembler::erase(Buffers::iterator it) {
  bufferedBytes_ -= it->second.byteCount();
  buffers_.erase(it);
}

std::optional<UDPFragmentAssembler::Frame> UDPFragmentAssembler::add(const UDPFragment& fragment, double now) {
  const std::uint32_t sequence = fragment.frameSequence;
  // parseHeader never yields these; a hand-made fragment must not open an empty buffer.
  if (fragment.totalFragments == 0 || fragment.fragIndex >= fragment.totalFragments) {
    ++drops_.countMismatch;
    return std::nullopt;
  }
  if (lastDelivered_ && !UDPVideoFraming::isNewer(sequence, *lastDelivered_)) {
    ++drops_.stale;
    return std::nullopt;
  }

  auto it = buffers_.find(sequence);
  if (it == buffers_.end()) {
    if (buffers_.size() >= limits_.maxOpenBuffers) {
      auto victim = oldest();
      if (!UDPVideoFraming::isNewer(sequence, victim->first)) {
        ++drops_.overflow;
        return std::nullopt;
      }
      erase(victim);
      ++drops_.evictedFrames;
    }
    UDPFragmentBuffer buffer;
    buffer.frameSequence = sequence;
    buffer.totalFragments = fragment.totalFragments;
    buffer.isKeyFrame = fragment.isKeyFrame;
    buffer.startTime = now;
    it = buffers_.emplace(sequence, std::move(buffer)).first;
  }

  UDPFragmentBuffer& buffer = it->second;
  const auto previous = buffer.fragments.find(fragment.fragIndex);
  const std::int64_t replaced =
      previous == buffer.fragments.end() ? 0 : static_cast<std::int64_t>(previous->second.size());
  if (!buffer.store(fragment.fragIndex, fragment.totalFragments, fragment.payload)) {
    ++drops_.countMismatch;
    return std::nullopt;
  }
  if (fragment.isKeyFrame) buffer.isKeyFrame = true;
  bufferedBytes_ += static_cast<std::int64_t>(fragment.payload.size()) - replaced;

  // Over the byte budget: let go of frames from the oldest on, this one included if it is
  // the oldest.
  while (bufferedBytes_ > limits_.maxBufferedBytes) {
    auto victim = oldest();
    const bool isThis = victim->first == sequence;
    erase(victim);
    ++drops_.evictedFrames;
    if (isThis) return std::nullopt;
  }

  if (!buffer.isComplete()) return std::nullopt;
  auto joined = buffer.reassemble();
  if (!joined) return std::nullopt;
  Frame frame{sequence, buffer.isKeyFrame, std::move(*joined)};
  for (auto other = buffers_.begin(); other != buffers_.end();) {
    auto next = std::next(other);
    if (other->first == sequence || UDPVideoFraming::isNewer(sequence, other->first)) erase(other);
    other = next;
  }
  lastDelivered_ = sequence;
  return frame;
}

void UDPFragmentAssembler::discardStartedBefore(double cutoff) {
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    auto next = std::next(it);
    if (it->second.startTime < cutoff) erase(it);
    it = next;
  }
}

}  // namespace tavrel
