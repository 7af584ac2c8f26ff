// Cutting a 100 kB video frame into LAN datagrams and joining it again, in datagrams per
// second, beside a plain copy of the same bytes in datagram-sized pieces. The difference is
// what the framing adds: the headers, the one allocation of the datagrams, header parsing and
// the reassembly map.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/protocol/tavrel_constants.h"
#include "core/protocol/udp_fragment_buffer.h"
#include "core/protocol/udp_video_framing.h"

namespace {

using tavrel::Bytes;
using tavrel::ByteBuffer;
using tavrel::TavrelConstants;
using tavrel::UDPFragmentAssembler;
using tavrel::UDPVideoFraming;

constexpr std::size_t kFrame = 100'000;
constexpr std::int64_t kDatagram = TavrelConstants::udpFragmentPayloadCapacity;

Bytes frameBytes() {
  Bytes bytes(kFrame);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

void fragmentOnly(benchmark::State& state) {
  const Bytes frame = frameBytes();
  std::uint32_t sequence = 0;
  std::int64_t datagrams = 0;
  for (auto _ : state) {
    auto out = UDPVideoFraming::fragment(frame, false, sequence++, TavrelConstants::udpVideoMarker, std::nullopt,
                                         kDatagram);
    datagrams += static_cast<std::int64_t>(out->size());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(fragmentOnly);

void fragmentAndRejoin(benchmark::State& state) {
  const Bytes frame = frameBytes();
  UDPFragmentAssembler assembler;
  std::uint32_t sequence = 0;
  std::int64_t datagrams = 0;
  for (auto _ : state) {
    auto out = UDPVideoFraming::fragment(frame, true, sequence++, TavrelConstants::udpVideoMarker, std::nullopt,
                                         kDatagram);
    std::optional<UDPFragmentAssembler::Frame> joined;
    for (const ByteBuffer& datagram : *out) {
      auto fragment = UDPVideoFraming::parseHeader(datagram, TavrelConstants::udpVideoMarker);
      joined = assembler.add(*fragment, 0.0);
    }
    if (!joined || joined->bytes.size() != kFrame) state.SkipWithError("not rejoined");
    datagrams += static_cast<std::int64_t>(out->size());
    benchmark::DoNotOptimize(joined->bytes.view().data());
  }
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(fragmentAndRejoin);

// The floor: the same bytes copied into datagram-sized pieces of one buffer and back into one
// frame buffer, with no headers and no bookkeeping.
void plainCopyTwice(benchmark::State& state) {
  const Bytes frame = frameBytes();
  const std::size_t chunk = static_cast<std::size_t>(kDatagram - UDPVideoFraming::headerBytes);
  const std::size_t pieces = (kFrame + chunk - 1) / chunk;
  std::int64_t datagrams = 0;
  for (auto _ : state) {
    Bytes cut(kFrame);
    for (std::size_t at = 0; at < kFrame; at += chunk) {
      std::memcpy(cut.data() + at, frame.data() + at, std::min(chunk, kFrame - at));
    }
    Bytes joined(kFrame);
    for (std::size_t at = 0; at < kFrame; at += chunk) {
      std::memcpy(joined.data() + at, cut.data() + at, std::min(chunk, kFrame - at));
    }
    datagrams += static_cast<std::int64_t>(pieces);
    benchmark::DoNotOptimize(joined.data());
  }
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(plainCopyTwice);

}  // namespace
