#include "core/protocol/udp_video_framing.h"

#include <algorithm>

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {
namespace {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::optional<UDPFragment> parse(const ByteBuffer& datagram, std::uint8_t expectedMarker, bool withDesk) {
  const std::size_t header = withDesk ? UDPVideoFraming::deskHeaderBytes : UDPVideoFraming::headerBytes;
  if (datagram.size() < header + 1) return std::nullopt;
  const std::uint8_t* p = datagram.data();
  if (p[0] != expectedMarker) return std::nullopt;
  UDPFragment fragment;
  std::size_t at = 1;
  if (withDesk) {
    fragment.desk = get16(p + at);
    at += 2;
  }
  fragment.frameSequence = get32(p + at);
  fragment.fragIndex = get16(p + at + 4);
  fragment.totalFragments = get16(p + at + 6);
  fragment.isKeyFrame = p[at + 8] != 0;
  if (fragment.totalFragments < 1 || fragment.totalFragments > UDPVideoFraming::maxFragmentsPerMessage) {
    return std::nullopt;
  }
  if (fragment.fragIndex >= fragment.totalFragments) return std::nullopt;
  fragment.payload = datagram.slice(header);
  return fragment;
}

}  // namespace

std::expected<std::vector<ByteBuffer>, UDPVideoFraming::FragmentError> UDPVideoFraming::fragment(
    ByteView messageBody, bool isKeyFrame, std::uint32_t frameSequence, std::uint8_t marker,
    std::optional<std::uint16_t> desk, std::int64_t maxDatagramSize) {
  const std::int64_t header = desk ? deskHeaderBytes : headerBytes;
  const std::int64_t chunk = std::max<std::int64_t>(1, maxDatagramSize - header);
  const auto bodySize = static_cast<std::int64_t>(messageBody.size());
  const std::int64_t needed = (bodySize + chunk - 1) / chunk;
  const std::int64_t count = std::max<std::int64_t>(1, needed);
  if (count > maxDescribableFragments) {
    // The 16-bit index and count would wrap and the receiver would join a corrupt message.
    TavrelLogSink::emit("Tavrel: UDP message of %d B needs %d fragments, past the %d a header can count; not sent",
                        bodySize, count, maxDescribableFragments);
    return std::unexpected(FragmentError::tooManyFragments);
  }
  if (needed > maxFragmentsPerMessage) {
    TavrelLogSink::emit("Tavrel: UDP message of %d B needs %d fragments, past the %d a receiver accepts", bodySize,
                        count, maxFragmentsPerMessage);
  }

  Bytes buffer;
  buffer.reserve(static_cast<std::size_t>(header * count + bodySize));
  std::vector<std::size_t> ends;
  ends.reserve(static_cast<std::size_t>(count));
  const std::uint8_t flags = isKeyFrame ? 1 : 0;
  for (std::int64_t i = 0; i < count; ++i) {
    buffer.push_back(marker);
    if (desk) put16(buffer, *desk);
    put32(buffer, frameSequence);
    put16(buffer, static_cast<std::uint16_t>(i));
    put16(buffer, static_cast<std::uint16_t>(count));
    buffer.push_back(flags);
    const std::int64_t from = std::min(i * chunk, bodySize);
    const std::int64_t to = std::min(from + chunk, bodySize);
    buffer.insert(buffer.end(), messageBody.begin() + from, messageBody.begin() + to);
    ends.push_back(buffer.size());
  }

  const ByteBuffer all(std::move(buffer));
  std::vector<ByteBuffer> datagrams;
  datagrams.reserve(ends.size());
  std::size_t start = 0;
  for (std::size_t end : ends) {
    datagrams.push_back(all.slice(start, end - start));
    start = end;
  }
  return datagrams;
}

std::optional<UDPFragment> UDPVideoFraming::parseHeader(const ByteBuffer& datagram, std::uint8_t expectedMarker) {
  return parse(datagram, expectedMarker, false);
}

std::optional<UDPFragment> UDPVideoFraming::parseDeskHeader(const ByteBuffer& datagram,
                                                            std::uint8_t expectedMarker) {
  return parse(datagram, expectedMarker, true);
}

bool UDPVideoFraming::isNewer(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d >= 1 && d <= 0x7FFF'FFFEu;
}

}  // namespace tavrel
