#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "core/models/audio_stream_types.h"

namespace tavrel {

enum class AacEldEncoderError : std::uint8_t {
  unsupportedChannels,  // only mono and stereo
};

std::string_view describe(AacEldEncoderError error);

// Our AAC-ELD encoder ("aace"): ER AAC ELD (audio object type 39) without SBR, 480 samples a
// frame at 48 kHz, mono or stereo, one packet a frame.
//
// Each frame runs the low-delay filter bank with the ELD window, codes the bands where the two
// channels nearly agree as mid and side, quantises the spectrum with one scale factor for
// every band (the noise spread evenly, the finest step that fits the frame's bits), picks the
// cheapest Huffman codebooks and sections, and writes the frame. A
// bit reservoir lets a frame borrow what earlier frames saved, so that any run of packets
// stays within its duration at the bit rate plus `maxReservoirBits`.
//
// Samples are interleaved floats, full scale -1 ... 1; anything outside (infinities, huge
// values) is clamped and NaN counts as 0. A decoder gives the input back `delaySamples` later.
//
// A plain value without locks: its owner serialises the calls.
class AacEldEncoder {
 public:
  static constexpr std::uint32_t fourCC = 0x61616365;  // "aace"
  static constexpr std::uint32_t sampleRate = 48'000;
  static constexpr std::uint32_t framesPerPacket = 480;
  static constexpr int delaySamples = 240;

  // The bit rates this encoder accepts for a channel count (ascending); empty for other
  // counts.
  static std::span<const std::uint32_t> applicableBitrates(std::uint8_t channels);

  // An encoder at `requestedBitrate` snapped to the applicable rates (`snapBitrate`); a snap is
  // logged as the host's audio encoder does.
  static std::expected<AacEldEncoder, AacEldEncoderError> make(std::uint8_t channels, std::uint32_t requestedBitrate);

  AacEldEncoder(AacEldEncoder&&) noexcept;
  AacEldEncoder& operator=(AacEldEncoder&&) noexcept;
  ~AacEldEncoder();

  // Codec "aace", 48000 Hz, the channels, 480 frames a packet, the bit rate in use and the
  // AudioSpecificConfig as the magic cookie.
  const AudioStreamFormat& format() const;

  // Takes any number of interleaved samples; a partial frame (or a partial sample frame) waits
  // for the next call. Appends one packet per completed frame to `packets`.
  void encode(std::span<const float> interleaved, std::vector<Bytes>& packets);
  std::vector<Bytes> encode(std::span<const float> interleaved);

  // Starts a new stream: forgets the filter history, the partial frame and the reservoir.
  void reset();

  // Bits the frames saved so far and may still spend; never above `maxReservoirBits()`.
  std::int64_t reservoirBits() const;
  std::int64_t maxReservoirBits() const;
  // The bits of one frame at the bit rate (the rate over 100 frames a second).
  std::int64_t meanFrameBits() const;

 private:
  struct State;
  explicit AacEldEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrel
