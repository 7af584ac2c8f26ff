// AES-256-GCM sealing at the sizes the host sends most: a ~100 kB video frame and a ~1 kB
// control or input message.
#include <benchmark/benchmark.h>

#include "base/crypto/aes_gcm.h"

namespace {

using tavrel::Bytes;
using tavrel::crypto::AesGcm;

void sealInto(benchmark::State& state) {
  const Bytes key(32, 0x42), nonce(12, 0x24), aad(9, 0x01);
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
  Bytes out(plaintext.size() + AesGcm::kTagSize);
  for (auto _ : state) {
    auto sealed = AesGcm::sealInto(key, nonce, plaintext, aad, out);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(sealInto)->Arg(100 * 1024)->Arg(1024);

void sealAllocating(benchmark::State& state) {
  const Bytes key(32, 0x42), nonce(12, 0x24);
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    auto sealed = AesGcm::seal(key, nonce, plaintext);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(sealAllocating)->Arg(100 * 1024)->Arg(1024);

void open(benchmark::State& state) {
  const Bytes key(32, 0x42), nonce(12, 0x24);
  const Bytes sealed = *AesGcm::seal(key, nonce, Bytes(static_cast<std::size_t>(state.range(0)), 0x5A));
  Bytes out(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto opened = AesGcm::openInto(key, nonce, sealed, {}, out);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(open)->Arg(100 * 1024)->Arg(1024);

}  // namespace
