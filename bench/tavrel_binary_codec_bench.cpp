// Encoding and decoding of a 100 kB video frame and of a small input message, each next to a
// plain memcpy of the same number of bytes in the same run, so the codec's overhead reads
// directly off the table.

#include <benchmark/benchmark.h>

#include <cstring>

#include "core/protocol/tavrel_binary_codec.h"

namespace tavrel {
namespace {

constexpr std::size_t frameBytes = 100 * 1000;

VideoFrameData keyFrame() {
  VideoFrameData frame;
  frame.parameterSets = {Bytes(24, 0x40), Bytes(40, 0x42), Bytes(8, 0x44)};
  Bytes picture(frameBytes);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 131);
  frame.bufferData = ByteBuffer(std::move(picture));
  frame.width = 2880;
  frame.height = 1800;
  frame.isKeyFrame = true;
  frame.duration = 1.0 / 60.0;
  frame.captureWidthPoints = 1440;
  frame.captureHeightPoints = 900;
  return frame;
}

const TavrelMessage& pointer() {
  static const TavrelMessage message = msg::PointerEvent{PointerPhase::drag, 512.5, 384.25, 1234};
  return message;
}

void memcpyOf(benchmark::State& state, std::size_t size) {
  const Bytes source(size, 0x5A);
  Bytes target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_VideoFrame_Memcpy(benchmark::State& state) {
  memcpyOf(state, TavrelBinaryCodec::encodeVideoFrame(keyFrame(), std::nullopt, TavrelMessageType::videoFrame).size());
}

// The sender's path: one recycled buffer per client.
void BM_VideoFrame_EncodeRecycled(benchmark::State& state) {
  const VideoFrameData frame = keyFrame();
  Bytes buffer;
  for (auto _ : state) {
    TavrelBinaryCodec::encodeVideoFrame(frame, std::uint8_t{3}, TavrelMessageType::videoFrame, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void BM_VideoFrame_EncodeFresh(benchmark::State& state) {
  const TavrelMessage message = msg::VideoFrame{keyFrame()};
  std::size_t size = 0;
  for (auto _ : state) {
    Bytes bytes = TavrelBinaryCodec::encode(message);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The picture is taken as a slice of the received bytes, so this stays far below a memcpy.
void BM_VideoFrame_Decode(benchmark::State& state) {
  const ByteBuffer bytes(TavrelBinaryCodec::encode(msg::VideoFrame{keyFrame()}));
  for (auto _ : state) {
    auto decoded = TavrelBinaryCodec::decode(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_PointerEvent_Memcpy(benchmark::State& state) { memcpyOf(state, TavrelBinaryCodec::encode(pointer()).size()); }

void BM_PointerEvent_Encode(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    Bytes bytes = TavrelBinaryCodec::encode(pointer());
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_PointerEvent_Decode(benchmark::State& state) {
  const ByteBuffer bytes(TavrelBinaryCodec::encode(pointer()));
  for (auto _ : state) {
    auto decoded = TavrelBinaryCodec::decode(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_VideoFrame_Memcpy);
BENCHMARK(BM_VideoFrame_EncodeRecycled);
BENCHMARK(BM_VideoFrame_EncodeFresh);
BENCHMARK(BM_VideoFrame_Decode);
BENCHMARK(BM_PointerEvent_Memcpy);
BENCHMARK(BM_PointerEvent_Encode);
BENCHMARK(BM_PointerEvent_Decode);

}  // namespace
}  // namespace tavrel
