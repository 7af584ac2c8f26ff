// Feeds arbitrary bytes to the encoder as float samples, cut into calls of sizes the input
// picks (odd counts, partial sample frames): NaN, infinities, denormals and huge values must
// neither crash nor write out of bounds, every packet must stay within the frame's bits, and
// the reservoir within its bounds.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/media/aac_eld_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  if (size < 2) return 0;
  const std::uint8_t channels = (data[0] & 1) ? 2 : 1;
  const auto rates = AacEldEncoder::applicableBitrates(channels);
  auto encoder = AacEldEncoder::make(channels, rates[data[1] % rates.size()]);
  if (!encoder) std::abort();
  data += 2;
  size -= 2;
  std::vector<float> samples(size / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(float));
  // The same samples, repeated, so that short inputs still complete frames.
  std::vector<float> stream;
  while (!samples.empty() && stream.size() < 480u * channels * 4) stream.insert(stream.end(), samples.begin(), samples.end());

  std::vector<Bytes> packets;
  std::size_t at = 0;
  std::size_t cut = 0;
  while (at < stream.size()) {
    // Call sizes from the input's own bytes: 0 to 1023 samples.
    const std::size_t step = size > 0 ? (data[cut % size] * 4u + cut) % 1024u : stream.size();
    ++cut;
    const std::size_t take = std::min(step, stream.size() - at);
    encoder->encode(std::span(stream).subspan(at, take), packets);
    at += take;
    if (encoder->reservoirBits() < 0 || encoder->reservoirBits() > encoder->maxReservoirBits()) std::abort();
  }
  if (packets.size() != stream.size() / channels / AacEldEncoder::framesPerPacket) std::abort();
  for (const Bytes& p : packets) {
    if (p.empty() || static_cast<std::int64_t>(p.size()) * 8 > encoder->meanFrameBits() + encoder->maxReservoirBits() / 2) {
      std::abort();
    }
  }
  return 0;
}
