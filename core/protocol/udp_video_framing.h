#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "base/byte_buffer.h"

namespace tavrel {

// One received datagram of a fragmented message, header read. `payload` is a slice of the
// datagram (no copy).
struct UDPFragment {
  std::uint16_t desk = 0;  // only with the desk layout
  std::uint32_t frameSequence = 0;
  std::uint16_t fragIndex = 0;
  std::uint16_t totalFragments = 0;
  bool isKeyFrame = false;
  ByteBuffer payload;
  bool operator==(const UDPFragment&) const = default;
};

// The same, read where the datagram lies: `payload` views the datagram's bytes.
struct UDPFragmentView {
  std::uint16_t desk = 0;
  std::uint32_t frameSequence = 0;
  std::uint16_t fragIndex = 0;
  std::uint16_t totalFragments = 0;
  bool isKeyFrame = false;
  ByteView payload;
};

// Cuts one (already sealed) message into numbered LAN datagrams and reads their headers.
//
// Datagram: marker u8, [desk u16], frameSequence u32, fragment index u16, fragment count u16,
// flags u8 (1: key frame), then the fragment's share of the message; little-endian. The
// header is 10 bytes, 12 with a desk.
struct UDPVideoFraming {
  static constexpr std::int64_t maxFragmentsPerMessage = 8192;
  // What the 16-bit index and count fields can describe.
  static constexpr std::int64_t maxDescribableFragments = 65'535;
  static constexpr std::int64_t headerBytes = 10;
  static constexpr std::int64_t deskHeaderBytes = 12;

  enum class FragmentError : std::uint8_t {
    tooManyFragments,  // more than 65,535 datagrams: the header fields would wrap
  };

  // The datagrams of `messageBody`, index 0 first, as consecutive slices of one buffer; every
  // one `maxDatagramSize` bytes long but possibly the last. An empty body still gives one
  // datagram (a bare header). A datagram size not above the header carries one body byte each.
  // More than 8192 datagrams (what a receiver accepts) are built all the same, with a log line;
  // more than 65,535 are refused with a log line.
  static std::expected<std::vector<ByteBuffer>, FragmentError> fragment(ByteView messageBody, bool isKeyFrame,
                                                                        std::uint32_t frameSequence,
                                                                        std::uint8_t marker,
                                                                        std::optional<std::uint16_t> desk,
                                                                        std::int64_t maxDatagramSize);

  // The same datagrams as fragment(), each as its header and its share of `messageBody` (a
  // slice, not a copy), for a socket to send as one gathered datagram. The headers share one
  // small buffer.
  struct Part {
    ByteBuffer header;
    ByteBuffer payload;
  };
  static std::expected<std::vector<Part>, FragmentError> fragmentParts(const ByteBuffer& messageBody, bool isKeyFrame,
                                                                       std::uint32_t frameSequence,
                                                                       std::uint8_t marker,
                                                                       std::optional<std::uint16_t> desk,
                                                                       std::int64_t maxDatagramSize);
  // Nothing for a datagram that is too short to carry a payload byte, has another marker, a
  // count of 0 or above 8192, or an index not below its count.
  static std::optional<UDPFragment> parseHeader(const ByteBuffer& datagram, std::uint8_t expectedMarker);
  static std::optional<UDPFragment> parseDeskHeader(const ByteBuffer& datagram, std::uint8_t expectedMarker);
  // Either layout, by `withDesk`, without holding the datagram.
  static std::optional<UDPFragmentView> readHeader(ByteView datagram, std::uint8_t expectedMarker, bool withDesk);

  // Sequence order with wrap-around: `a` is newer when it is 1 ... 2^31 - 2 ahead of `b`.
  static bool isNewer(std::uint32_t a, std::uint32_t b);

  UDPVideoFraming() = delete;
};

}  // namespace tavrel
