// LAN session sealing and opening of a 100 kB video frame and a 1 kB audio bundle, beside raw
// OpenSSL AES-256-GCM over the same bytes with the same 12-byte nonce and 9 bytes of
// associated data. Against the crypto kit's AES-GCM alone the difference is what the session
// adds: the atomic counter reservation, the replay window under its lock, the blob layout.
// Two raw baselines: a fresh cipher context per packet (as the kit makes one) and one context
// reused with only a new nonce, which also saves the key expansion.
//
// BM_SessionSealBesideRawIpsecMb is the goal's figure: the session seals with ipsec-mb where
// the build has it, so its limit is that library's own one-call GCM seal on an expanded key,
// with the nonce (salt, little-endian counter) and associated data (direction, counter) built
// the same way, into the same buffer layout. Like the session, the raw side takes each counter
// with one atomic add, since a seal callable from several threads cannot do with less; it
// skips the session's refusal of the last counter and leaves the library's box state unwiped.
// Session seals and raw seals alternate in batches inside one benchmark, so machine load hits
// both alike, and `ratio` is the median over the rounds of raw time / session time (1.0: as
// fast as raw). BM_SessionSealBesideRawEVP does the same against OpenSSL's reused context.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#ifdef TAVREL_HAVE_IPSEC_MB
#include <intel-ipsec-mb.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "base/crypto/aes_gcm.h"
#include "base/crypto/keyed_aes_gcm.h"
#include "core/protocol/lan_session_crypto.h"

namespace {

using tavrel::Bytes;
using tavrel::LANSessionCrypto;
using Direction = LANSessionCrypto::Direction;

constexpr std::int64_t kVideoFrame = 100 * 1024;
constexpr std::int64_t kAudioBundle = 1024;

struct Sessions {
  std::shared_ptr<LANSessionCrypto> host;
  std::shared_ptr<LANSessionCrypto> device;
};

Sessions makeSessions() {
  auto hostKey = *LANSessionCrypto::generateEphemeralPrivateKey();
  auto deviceKey = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto hostPublic = LANSessionCrypto::publicKeyBytes(hostKey);
  const auto devicePublic = LANSessionCrypto::publicKeyBytes(deviceKey);
  const Bytes transcript = LANSessionCrypto::sessionTranscript(Bytes(32, 1), "mac", "phone", devicePublic, hostPublic);
  return {*LANSessionCrypto::deriveSession(hostKey, devicePublic, transcript),
          *LANSessionCrypto::deriveSession(deviceKey, hostPublic, transcript)};
}

Bytes payload(std::int64_t size) {
  Bytes bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

using Nonce = std::array<std::uint8_t, 12>;

Nonce nonceFor(std::uint64_t counter) {
  Nonce nonce;
  nonce.fill(0x24);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// Opens read as many distinct blobs as the session's open does (it cannot open one twice), so
// every open benchmark works on the same amount of memory.
std::size_t batchFor(std::int64_t size) { return size >= kVideoFrame ? 64 : 4096; }

// --- The session.

void sessionSeal(benchmark::State& state) {
  auto sessions = makeSessions();
  const Bytes plaintext = payload(state.range(0));
  Bytes packet(plaintext.size() + LANSessionCrypto::sealOverhead);
  for (auto _ : state) {
    auto sealed = sessions.host->sealInto(Direction::udpS2C, plaintext, packet);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sessionSeal)->Arg(kVideoFrame)->Arg(kAudioBundle);

void sessionOpen(benchmark::State& state) {
  auto sessions = makeSessions();
  const Bytes plaintext = payload(state.range(0));
  // Each blob opens once: seal a batch outside the timing, open it inside, repeat.
  const std::size_t batch = batchFor(state.range(0));
  std::vector<Bytes> blobs(batch, Bytes(plaintext.size() + LANSessionCrypto::sealOverhead));
  std::size_t next = batch;
  Bytes out(plaintext.size());
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      for (auto& blob : blobs) (void)sessions.host->sealInto(Direction::udpS2C, plaintext, blob);
      next = 0;
      state.ResumeTiming();
    }
    auto opened = sessions.device->openInto(Direction::udpS2C, blobs[next++], out);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sessionOpen)->Arg(kVideoFrame)->Arg(kAudioBundle);

// A TCP body in and out: the allocating forms the control path uses.
void sessionTCPBodyRoundTrip(benchmark::State& state) {
  auto sessions = makeSessions();
  const Bytes plaintext = payload(state.range(0));
  for (auto _ : state) {
    auto body = sessions.host->sealTCPBodyServerToClient(plaintext);
    auto opened = sessions.device->openTCPBodyServerToClient(*body);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sessionTCPBodyRoundTrip)->Arg(kAudioBundle);

// --- The crypto kit's AES-GCM alone, as the session calls it.

void kitSeal(benchmark::State& state) {
  const Bytes key(32, 0x42), aad(9, 0x03);
  const Bytes plaintext = payload(state.range(0));
  Bytes out(plaintext.size() + 28);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto sealed = tavrel::crypto::AesGcm::sealInto(key, nonceFor(counter++), plaintext, aad, std::span(out).subspan(12));
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(kitSeal)->Arg(kVideoFrame)->Arg(kAudioBundle);

void kitOpen(benchmark::State& state) {
  const Bytes key(32, 0x42), aad(9, 0x03);
  const Bytes plaintext = payload(state.range(0));
  std::vector<Bytes> blobs;
  for (std::uint64_t i = 0; i < batchFor(state.range(0)); ++i) {
    const Nonce nonce = nonceFor(i);
    Bytes blob(nonce.begin(), nonce.end());
    const Bytes box = *tavrel::crypto::AesGcm::seal(key, nonce, plaintext, aad);
    blob.insert(blob.end(), box.begin(), box.end());
    blobs.push_back(std::move(blob));
  }
  Bytes out(plaintext.size());
  std::size_t next = 0;
  for (auto _ : state) {
    const tavrel::ByteView blob = blobs[next++ % blobs.size()];
    auto opened = tavrel::crypto::AesGcm::openInto(key, blob.first(12), blob.subspan(12), aad, out);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(kitOpen)->Arg(kVideoFrame)->Arg(kAudioBundle);

// The kept-key AES-GCM under each engine: state.range(0) 0 OpenSSL, 1 ipsec-mb; range(1) bytes.
// Beside rawOpenSSLSealReusedContext, the limit the OpenSSL engine chases.
void keyedSeal(benchmark::State& state) {
  using Engine = tavrel::crypto::KeyedAesGcm::Engine;
  const Engine engine = state.range(0) != 0 ? Engine::ipsecMb : Engine::openssl;
  auto keyed = tavrel::crypto::KeyedAesGcm::make(Bytes(32, 0x42), engine);
  if (!keyed) {
    state.SkipWithError("engine not available here");
    return;
  }
  const Bytes aad(9, 0x03);
  const Bytes plaintext = payload(state.range(1));
  Bytes out(plaintext.size() + 16);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!keyed->sealInto(nonceFor(counter++), plaintext, aad, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(keyedSeal)->ArgNames({"ipsec_mb", "bytes"})->ArgsProduct({{0, 1}, {64, kAudioBundle, kVideoFrame}});

// --- Raw OpenSSL on the same bytes.

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const Bytes kKey(32, 0x42);
const Bytes kAad(9, 0x03);

// Nonce, ciphertext and tag into `out` through `ctx`, initialised with the cipher already
// (key may be null to keep the one set before).
bool rawSeal(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const Nonce& nonce, const Bytes& plaintext, Bytes& out) {
  int length = 0;
  std::memcpy(out.data(), nonce.data(), 12);
  if (EVP_EncryptInit_ex(ctx, key ? EVP_aes_256_gcm() : nullptr, nullptr, key, nonce.data()) != 1) return false;
  if (EVP_EncryptUpdate(ctx, nullptr, &length, kAad.data(), static_cast<int>(kAad.size())) != 1) return false;
  if (EVP_EncryptUpdate(ctx, out.data() + 12, &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx, out.data() + 12 + length, &length) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size()) == 1;
}

bool rawOpen(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const Bytes& blob, Bytes& out) {
  int length = 0;
  const std::size_t n = blob.size() - 28;
  if (EVP_DecryptInit_ex(ctx, key ? EVP_aes_256_gcm() : nullptr, nullptr, key, blob.data()) != 1) return false;
  if (EVP_DecryptUpdate(ctx, nullptr, &length, kAad.data(), static_cast<int>(kAad.size())) != 1) return false;
  if (EVP_DecryptUpdate(ctx, out.data(), &length, blob.data() + 12, static_cast<int>(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(blob.data() + 12 + n)) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(ctx, out.data() + length, &length) == 1;
}

void rawOpenSSLSeal(benchmark::State& state) {
  const Bytes plaintext = payload(state.range(0));
  Bytes out(plaintext.size() + 28);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!rawSeal(ctx.get(), kKey.data(), nonceFor(counter++), plaintext, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(rawOpenSSLSeal)->Arg(kVideoFrame)->Arg(kAudioBundle);

void rawOpenSSLSealReusedContext(benchmark::State& state) {
  const Bytes plaintext = payload(state.range(0));
  Bytes out(plaintext.size() + 28);
  Ctx ctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!rawSeal(ctx.get(), nullptr, nonceFor(counter++), plaintext, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(rawOpenSSLSealReusedContext)->Arg(kVideoFrame)->Arg(kAudioBundle);

void rawOpenSSLOpen(benchmark::State& state) {
  const Bytes plaintext = payload(state.range(0));
  std::vector<Bytes> blobs(batchFor(state.range(0)), Bytes(plaintext.size() + 28));
  {
    Ctx ctx(EVP_CIPHER_CTX_new());
    for (std::size_t i = 0; i < blobs.size(); ++i) rawSeal(ctx.get(), kKey.data(), nonceFor(i), plaintext, blobs[i]);
  }
  std::size_t next = 0;
  Bytes out(plaintext.size());
  for (auto _ : state) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!rawOpen(ctx.get(), kKey.data(), blobs[next++ % blobs.size()], out)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(rawOpenSSLOpen)->Arg(kVideoFrame)->Arg(kAudioBundle);

void rawOpenSSLOpenReusedContext(benchmark::State& state) {
  const Bytes plaintext = payload(state.range(0));
  std::vector<Bytes> blobs(batchFor(state.range(0)), Bytes(plaintext.size() + 28));
  {
    Ctx ctx(EVP_CIPHER_CTX_new());
    for (std::size_t i = 0; i < blobs.size(); ++i) rawSeal(ctx.get(), kKey.data(), nonceFor(i), plaintext, blobs[i]);
  }
  std::size_t next = 0;
  Bytes out(plaintext.size());
  Ctx ctx(EVP_CIPHER_CTX_new());
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  for (auto _ : state) {
    if (!rawOpen(ctx.get(), nullptr, blobs[next++ % blobs.size()], out)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(rawOpenSSLOpenReusedContext)->Arg(kVideoFrame)->Arg(kAudioBundle);

// --- Side by side: the session's seal against a raw engine sealing the same bytes, batch by
// batch in turn; `rawSeal` seals one plaintext. Prints the median ratio of raw to session time.
template <class RawSeal>
void sealSideBySide(benchmark::State& state, const Bytes& plaintext, RawSeal&& rawSeal) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 2000;
  auto sessions = makeSessions();
  Bytes packet(plaintext.size() + LANSessionCrypto::sealOverhead);
  const auto timed = [](auto&& work) {
    const auto started = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  std::vector<double> ratios;
  double sessionSeconds = 0, rawSeconds = 0;
  for (auto _ : state) {
    const double raw = timed([&] {
      for (int i = 0; i < kBatch; ++i) rawSeal();
    });
    const double session = timed([&] {
      for (int i = 0; i < kBatch; ++i) {
        auto sealed = sessions.host->sealInto(Direction::udpS2C, plaintext, packet);
        if (!sealed) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(packet.data());
      }
    });
    rawSeconds += raw;
    sessionSeconds += session;
    ratios.push_back(raw / session);
  }
  std::sort(ratios.begin(), ratios.end());
  const double seals = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
  state.counters["session_ns"] = sessionSeconds / seals * 1e9;
  state.counters["raw_ns"] = rawSeconds / seals * 1e9;
  state.SetBytesProcessed(state.iterations() * kBatch * 2 * state.range(0));
}

// The session's seal against raw EVP with one reused context.
void BM_SessionSealBesideRawEVP(benchmark::State& state) {
  const Bytes plaintext = payload(state.range(0));
  Bytes rawOut(plaintext.size() + 28);
  Ctx ctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  std::uint64_t counter = 0;
  sealSideBySide(state, plaintext, [&] {
    if (!rawSeal(ctx.get(), nullptr, nonceFor(counter++), plaintext, rawOut)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(rawOut.data());
  });
}
BENCHMARK(BM_SessionSealBesideRawEVP)->Arg(kAudioBundle)->Arg(kVideoFrame)->Iterations(200)->Unit(benchmark::kMillisecond);

#ifdef TAVREL_HAVE_IPSEC_MB
// The library's AES-256-GCM for this processor, taken from a manager as the session's key does.
struct RawIpsecMb {
  RawIpsecMb() : manager(alloc_mb_mgr(0)) {
    init_mb_mgr_auto(manager, nullptr);
    manager->gcm256_pre(kKey.data(), &key);
  }
  ~RawIpsecMb() { free_mb_mgr(manager); }
  // Nonce (salt, counter), ciphertext and tag into `out`, under associated data of the
  // direction byte and the counter, as a blob of the session's.
  void seal(const Bytes& plaintext, Bytes& out) {
    const std::uint64_t counter = next.fetch_add(1, std::memory_order_relaxed);
    std::uint8_t* nonce = out.data();
    std::memset(nonce, 0x24, 4);
    std::memcpy(nonce + 4, &counter, 8);
    std::uint8_t aad[9];
    aad[0] = 3;
    std::memcpy(aad + 1, &counter, 8);
    gcm_context_data context;
    manager->gcm256_enc(&key, &context, nonce + 12, plaintext.data(), plaintext.size(), nonce, aad, sizeof aad,
                        nonce + 12 + plaintext.size(), 16);
  }
  IMB_MGR* manager;
  std::atomic<std::uint64_t> next{0};
  alignas(64) gcm_key_data key;
};

// Session seals beside raw ipsec-mb seals of the same bytes.
void BM_SessionSealBesideRawIpsecMb(benchmark::State& state) {
  const Bytes plaintext = payload(state.range(0));
  Bytes rawOut(plaintext.size() + 28);
  RawIpsecMb raw;
  sealSideBySide(state, plaintext, [&] {
    raw.seal(plaintext, rawOut);
    benchmark::DoNotOptimize(rawOut.data());
  });
}
BENCHMARK(BM_SessionSealBesideRawIpsecMb)->Arg(kAudioBundle)->Arg(kVideoFrame)->Iterations(200)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
