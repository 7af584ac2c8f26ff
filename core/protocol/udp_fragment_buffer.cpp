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

JoinedMessage::JoinedMessage(ByteView bytes) : storage_(bytes.size()), size_(bytes.size()) {
  std::ranges::copy(bytes, storage_.bytes().begin());
}

ByteBuffer JoinedMessage::finish() && {
  const std::size_t size = std::exchange(size_, 0);
  ByteBuffer out = std::move(storage_).finish();
  storage_ = ByteBuffer::Draft(0);
  return out.slice(0, size);
}

UDPFragmentAssembler::UDPFragmentAssembler(Limits limits) : limits_(limits) {
  if (limits_.maxOpenBuffers == 0) limits_.maxOpenBuffers = 1;
}

UDPFragmentAssembler::Frames::iterator UDPFragmentAssembler::oldest() {
  auto result = frames_.begin();
  for (auto it = frames_.begin(); it != frames_.end(); ++it) {
    if (UDPVideoFraming::isNewer(result->first, it->first)) result = it;
  }
  return result;
}

void UDPFragmentAssembler::erase(Frames::iterator it) {
  bufferedBytes_ -= it->second.payloadBytes;
  reservedBytes_ -= static_cast<std::int64_t>(it->second.reserved);
  frames_.erase(it);
}

bool UDPFragmentAssembler::reserve(Frames::iterator it, std::size_t bytes) {
  const std::uint32_t sequence = it->first;
  const std::size_t held = it->second.reserved;
  if (static_cast<std::int64_t>(bytes) > limits_.maxReservedBytes) {
    erase(it);
    ++drops_.evictedFrames;
    return false;
  }
  while (bytes > held && reservedBytes_ + static_cast<std::int64_t>(bytes - held) > limits_.maxReservedBytes) {
    auto victim = oldest();
    const bool isThis = victim->first == sequence;
    erase(victim);
    ++drops_.evictedFrames;
    if (isThis) return false;
  }
  reservedBytes_ += static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(held);
  it->second.reserved = bytes;
  return true;
}

void UDPFragmentAssembler::forget(OpenFrame& frame, std::size_t index, std::size_t bytes) {
  if (!frame.have[index]) return;
  frame.have[index] = false;
  --frame.arrived;
  frame.payloadBytes -= static_cast<std::int64_t>(bytes);
  bufferedBytes_ -= static_cast<std::int64_t>(bytes);
}

bool UDPFragmentAssembler::place(Frames::iterator it, const UDPFragmentView& fragment) {
  OpenFrame& frame = it->second;
  const std::size_t index = fragment.fragIndex;
  const std::size_t size = fragment.payload.size();
  const std::size_t lastIndex = std::size_t{frame.total} - 1;
  const bool isLast = index == lastIndex;
  if (!isLast && size == 0) {
    ++drops_.sizeMismatch;
    return false;
  }
  if (!isLast && frame.chunk == 0) {
    // The first full-sized fragment fixes the frame's layout; an early last fragment moves
    // to its place in it, unless it is longer than the others.
    if (frame.lastBytes > size) {
      forget(frame, lastIndex, frame.lastBytes);
      ++drops_.sizeMismatch;
    }
    const std::size_t whole = std::size_t{frame.total} * size;
    if (!reserve(it, whole)) return false;
    JoinedMessage joined(whole, whole);
    if (frame.have[lastIndex]) std::ranges::copy(frame.joined.view(), joined.room().begin() + lastIndex * size);
    frame.joined = std::move(joined);
    frame.chunk = size;
  }
  if (frame.chunk == 0) {
    // The last fragment before any other: kept alone until the layout is known.
    if (!reserve(it, size)) return false;
    forget(frame, index, frame.lastBytes);
    frame.joined = JoinedMessage(fragment.payload);
  } else {
    if (isLast ? size > frame.chunk : size != frame.chunk) {
      ++drops_.sizeMismatch;
      return false;
    }
    forget(frame, index, isLast ? frame.lastBytes : frame.chunk);
    std::ranges::copy(fragment.payload, frame.joined.room().begin() + index * frame.chunk);
  }
  if (isLast) frame.lastBytes = size;
  frame.have[index] = true;
  ++frame.arrived;
  frame.payloadBytes += static_cast<std::int64_t>(size);
  bufferedBytes_ += static_cast<std::int64_t>(size);
  return true;
}

std::optional<UDPFragmentAssembler::Frame> UDPFragmentAssembler::add(const UDPFragment& fragment, double now) {
  return add(UDPFragmentView{fragment.desk, fragment.frameSequence, fragment.fragIndex, fragment.totalFragments,
                             fragment.isKeyFrame, fragment.payload.view()},
             now);
}

std::optional<UDPFragmentAssembler::Frame> UDPFragmentAssembler::add(const UDPFragmentView& fragment, double now) {
  const std::uint32_t sequence = fragment.frameSequence;
  // readHeader never yields these; a hand-made fragment must not open an empty frame.
  if (fragment.totalFragments == 0 || fragment.fragIndex >= fragment.totalFragments) {
    ++drops_.countMismatch;
    return std::nullopt;
  }
  if (lastDelivered_ && !UDPVideoFraming::isNewer(sequence, *lastDelivered_)) {
    ++drops_.stale;
    return std::nullopt;
  }

  auto it = frames_.find(sequence);
  if (it == frames_.end()) {
    if (frames_.size() >= limits_.maxOpenBuffers) {
      auto victim = oldest();
      if (!UDPVideoFraming::isNewer(sequence, victim->first)) {
        ++drops_.overflow;
        return std::nullopt;
      }
      erase(victim);
      ++drops_.evictedFrames;
    }
    OpenFrame frame;
    frame.total = fragment.totalFragments;
    frame.isKeyFrame = fragment.isKeyFrame;
    frame.startTime = now;
    frame.have.assign(fragment.totalFragments, false);
    it = frames_.emplace(sequence, std::move(frame)).first;
  } else if (it->second.total != fragment.totalFragments) {
    // A forged or confused sender; joining it would corrupt the frame.
    ++drops_.countMismatch;
    return std::nullopt;
  }

  if (!place(it, fragment)) return std::nullopt;
  OpenFrame& open = it->second;
  if (fragment.isKeyFrame) open.isKeyFrame = true;

  // Over the byte budget: let go of frames from the oldest on, this one included if it is
  // the oldest.
  while (bufferedBytes_ > limits_.maxBufferedBytes) {
    auto victim = oldest();
    const bool isThis = victim->first == sequence;
    erase(victim);
    ++drops_.evictedFrames;
    if (isThis) return std::nullopt;
  }

  if (open.arrived < open.total) return std::nullopt;
  Frame frame{sequence, open.isKeyFrame, std::move(open.joined)};
  if (open.chunk != 0) frame.bytes.resize((std::size_t{open.total} - 1) * open.chunk + open.lastBytes);
  for (auto other = frames_.begin(); other != frames_.end();) {
    auto next = std::next(other);
    if (other->first == sequence || UDPVideoFraming::isNewer(sequence, other->first)) erase(other);
    other = next;
  }
  lastDelivered_ = sequence;
  return frame;
}

void UDPFragmentAssembler::discardStartedBefore(double cutoff) {
  for (auto it = frames_.begin(); it != frames_.end();) {
    auto next = std::next(it);
    if (it->second.startTime < cutoff) erase(it);
    it = next;
  }
}

}  // namespace tavrel
