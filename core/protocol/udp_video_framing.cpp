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

std::optional<UDPFragmentView> read(ByteView datagram, std::uint8_t expectedMarker, bool withDesk) {
  const std::size_t header = withDesk ? UDPVideoFraming::deskHeaderBytes : UDPVideoFraming::headerBytes;
  if (datagram.size() < header + 1) return std::nullopt;
  const std::uint8_t* p = datagram.data();
  if (p[0] != expectedMarker) return std::nullopt;
  UDPFragmentView fragment;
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
  fragment.payload = datagram.subspan(header);
  return fragment;
}

std::optional<UDPFragment> parse(const ByteBuffer& datagram, std::uint8_t expectedMarker, bool withDesk) {
  const auto view = read(datagram.view(), expectedMarker, withDesk);
  if (!view) return std::nullopt;
  const std::size_t header = withDesk ? UDPVideoFraming::deskHeaderBytes : UDPVideoFraming::headerBytes;
  return UDPFragment{view->desk, view->frameSequence, view->fragIndex, view->totalFragments, view->isKeyFrame,
                     datagram.slice(header)};
}

}  // namespace

namespace {

struct FragmentPlan {
  std::int64_t header = 0;
  std::int64_t chunk = 0;
  std::int64_t count = 0;
};

std::expected<FragmentPlan, UDPVideoFraming::FragmentError> planFragments(std::int64_t bodySize,
                                                                          std::optional<std::uint16_t> desk,
                                                                          std::int64_t maxDatagramSize) {
  FragmentPlan plan;
  plan.header = desk ? UDPVideoFraming::deskHeaderBytes : UDPVideoFraming::headerBytes;
  plan.chunk = std::max<std::int64_t>(1, maxDatagramSize - plan.header);
  const std::int64_t needed = (bodySize + plan.chunk - 1) / plan.chunk;
  plan.count = std::max<std::int64_t>(1, needed);
  if (plan.count > UDPVideoFraming::maxDescribableFragments) {
    // The 16-bit index and count would wrap and the receiver would join a corrupt message.
    TavrelLogSink::emit("Tavrel: UDP message of %d B needs %d fragments, past the %d a header can count; not sent",
                        bodySize, plan.count, UDPVideoFraming::maxDescribableFragments);
    return std::unexpected(UDPVideoFraming::FragmentError::tooManyFragments);
  }
  if (needed > UDPVideoFraming::maxFragmentsPerMessage) {
    TavrelLogSink::emit("Tavrel: UDP message of %d B needs %d fragments, past the %d a receiver accepts", bodySize,
                        plan.count, UDPVideoFraming::maxFragmentsPerMessage);
  }
  return plan;
}

void putHeader(Bytes& buffer, std::uint8_t marker, std::optional<std::uint16_t> desk, std::uint32_t frameSequence,
               std::int64_t index, std::int64_t count, bool isKeyFrame) {
  buffer.push_back(marker);
  if (desk) put16(buffer, *desk);
  put32(buffer, frameSequence);
  put16(buffer, static_cast<std::uint16_t>(index));
  put16(buffer, static_cast<std::uint16_t>(count));
  buffer.push_back(isKeyFrame ? 1 : 0);
}

}  // namespace

std::expected<std::vector<ByteBuffer>, UDPVideoFraming::FragmentError> UDPVideoFraming::fragment(
    ByteView messageBody, bool isKeyFrame, std::uint32_t frameSequence, std::uint8_t marker,
    std::optional<std::uint16_t> desk, std::int64_t maxDatagramSize) {
  const auto bodySize = static_cast<std::int64_t>(messageBody.size());
  const auto plan = planFragments(bodySize, desk, maxDatagramSize);
  if (!plan) return std::unexpected(plan.error());
  Bytes buffer;
  buffer.reserve(static_cast<std::size_t>(plan->header * plan->count + bodySize));
  std::vector<std::size_t> ends;
  ends.reserve(static_cast<std::size_t>(plan->count));
  for (std::int64_t i = 0; i < plan->count; ++i) {
    putHeader(buffer, marker, desk, frameSequence, i, plan->count, isKeyFrame);
    const std::int64_t from = std::min(i * plan->chunk, bodySize);
    const std::int64_t to = std::min(from + plan->chunk, bodySize);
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

std::expected<std::vector<UDPVideoFraming::Part>, UDPVideoFraming::FragmentError> UDPVideoFraming::fragmentParts(
    const ByteBuffer& messageBody, bool isKeyFrame, std::uint32_t frameSequence, std::uint8_t marker,
    std::optional<std::uint16_t> desk, std::int64_t maxDatagramSize) {
  const auto bodySize = static_cast<std::int64_t>(messageBody.size());
  const auto plan = planFragments(bodySize, desk, maxDatagramSize);
  if (!plan) return std::unexpected(plan.error());
  Bytes headers;
  headers.reserve(static_cast<std::size_t>(plan->header * plan->count));
  for (std::int64_t i = 0; i < plan->count; ++i) {
    putHeader(headers, marker, desk, frameSequence, i, plan->count, isKeyFrame);
  }
  const ByteBuffer allHeaders(std::move(headers));
  std::vector<Part> parts;
  parts.reserve(static_cast<std::size_t>(plan->count));
  for (std::int64_t i = 0; i < plan->count; ++i) {
    const std::int64_t from = std::min(i * plan->chunk, bodySize);
    const std::int64_t to = std::min(from + plan->chunk, bodySize);
    parts.push_back(Part{allHeaders.slice(static_cast<std::size_t>(i * plan->header), static_cast<std::size_t>(plan->header)),
                         messageBody.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))});
  }
  return parts;
}

std::optional<UDPFragment> UDPVideoFraming::parseHeader(const ByteBuffer& datagram, std::uint8_t expectedMarker) {
  return parse(datagram, expectedMarker, false);
}

std::optional<UDPFragment> UDPVideoFraming::parseDeskHeader(const ByteBuffer& datagram,
                                                            std::uint8_t expectedMarker) {
  return parse(datagram, expectedMarker, true);
}

std::optional<UDPFragmentView> UDPVideoFraming::readHeader(ByteView datagram, std::uint8_t expectedMarker,
                                                          bool withDesk) {
  return read(datagram, expectedMarker, withDesk);
}

bool UDPVideoFraming::isNewer(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d >= 1 && d <= 0x7FFF'FFFEu;
}

}  // namespace tavrel
