#pragma once

// Layout constants and table construction shared by the LZFSE encoder and decoder; not an
// interface for anything else.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tavrel::lzfse_format {

// Block magics, read as little-endian 32-bit words.
inline constexpr std::uint32_t kEndOfStreamMagic = 0x24787662;   // "bvx$"
inline constexpr std::uint32_t kUncompressedMagic = 0x2d787662;  // "bvx-"
inline constexpr std::uint32_t kCompressedV1Magic = 0x31787662;  // "bvx1"
inline constexpr std::uint32_t kCompressedV2Magic = 0x32787662;  // "bvx2"
inline constexpr std::uint32_t kLzvnMagic = 0x6e787662;          // "bvxn"

inline constexpr int kLSymbols = 20;
inline constexpr int kMSymbols = 20;
inline constexpr int kDSymbols = 64;
inline constexpr int kLiteralSymbols = 256;
inline constexpr int kLStates = 64;
inline constexpr int kMStates = 64;
inline constexpr int kDStates = 256;
inline constexpr int kLiteralStates = 1024;
inline constexpr int kAllSymbols = kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols;

inline constexpr std::uint32_t kMatchesPerBlock = 10'000;
inline constexpr std::uint32_t kLiteralsPerBlock = 40'000;
inline constexpr std::uint32_t kMaxLValue = 315;
inline constexpr std::uint32_t kMaxMValue = 2359;
inline constexpr std::uint32_t kMaxDValue = 262'139;

// The v1 header is a naturally aligned record: 7 counts, the literal stream's bit count and
// four states, the match stream's bit count and three states, then 360 16-bit frequencies,
// padded to a multiple of 4 bytes.
inline constexpr std::size_t kV1HeaderSize = 772;
inline constexpr std::size_t kV2FixedHeaderSize = 32;
// The fixed part plus the largest frequency list the v2 header has room for.
inline constexpr std::size_t kV2MaxHeaderSize = kV2FixedHeaderSize + 2 * kAllSymbols;

inline constexpr std::array<std::uint8_t, kLSymbols> kLExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr std::array<std::int32_t, kLSymbols> kLBase = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
inline constexpr std::array<std::uint8_t, kMSymbols> kMExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr std::array<std::int32_t, kMSymbols> kMBase = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 24, 56, 312};
inline constexpr std::array<std::uint8_t, kDSymbols> kDExtraBits = {
    0,  0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5,  5,  6,  6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};
inline constexpr std::array<std::int32_t, kDSymbols> kDBase = {
    0,     1,     2,      3,      4,      6,      8,      10,     12,    16,    20,
    24,    28,    36,     44,     52,     60,     76,     92,     108,   124,   156,
    188,   220,   252,    316,    380,    444,    508,    636,    764,   892,   1020,
    1276,  1532,  1788,   2044,   2556,   3068,   3580,   4092,   5116,  6140,  7164,
    8188,  10236, 12284,  14332,  16380,  20476,  24572,  28668,  32764, 40956, 49148,
    57340, 65532, 81916,  98300,  114684, 131068, 163836, 196604, 229372};

// Each base is the previous base plus the room its extra bits give, and the last symbol
// reaches exactly the largest value a block may carry.
template <std::size_t N>
constexpr bool basesChain(const std::array<std::uint8_t, N>& bits, const std::array<std::int32_t, N>& base,
                          std::uint32_t maxValue) {
  for (std::size_t i = 0; i + 1 < N; ++i)
    if (base[i + 1] != base[i] + (1 << bits[i])) return false;
  return static_cast<std::uint32_t>(base[N - 1] + (1 << bits[N - 1]) - 1) == maxValue;
}
static_assert(basesChain(kLExtraBits, kLBase, kMaxLValue));
static_assert(basesChain(kMExtraBits, kMBase, kMaxMValue));
static_assert(basesChain(kDExtraBits, kDBase, kMaxDValue));

// Frequencies in a v2 header use a fixed prefix code read from the least significant bit:
// 0-1 in 2 bits, 2-3 in 3, 4-7 in 5, 8-23 in 8, 24-1047 in 14.
struct FreqCode {
  std::uint32_t bits;
  int length;
};

constexpr FreqCode encodeFreq(std::uint32_t value) {
  constexpr std::uint8_t smallCodes[8] = {0, 2, 1, 5, 3, 11, 19, 27};
  constexpr std::uint8_t smallLengths[8] = {2, 2, 3, 3, 5, 5, 5, 5};
  if (value < 8) return {smallCodes[value], smallLengths[value]};
  if (value < 24) return {((value - 8) << 4) | 0x7, 8};
  return {((value - 24) << 4) | 0xf, 14};
}

constexpr std::uint32_t decodeFreq(std::uint32_t bits, int& length) {
  constexpr std::int8_t lengths[32] = {2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14,
                                       2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14};
  constexpr std::int8_t values[32] = {0, 2, 1, 4, 0, 3, 1, -1, 0, 2, 1, 5, 0, 3, 1, -1,
                                      0, 2, 1, 6, 0, 3, 1, -1, 0, 2, 1, 7, 0, 3, 1, -1};
  std::uint32_t low = bits & 31;
  length = lengths[low];
  if (length == 8) return 8 + ((bits >> 4) & 0xf);
  if (length == 14) return 24 + ((bits >> 4) & 0x3ff);
  return static_cast<std::uint32_t>(values[low]);
}

// Number of bits a state of a symbol with frequency `freq` (out of `states`) reads at most:
// chosen so that states <= freq << k < 2 * states.
inline int stateShift(std::uint32_t freq, std::uint32_t states) {
  return std::countl_zero(freq) - std::countl_zero(states);
}

// Decoder entries. Symbol s owns the contiguous states [offset, offset + freq); the first
// j0 of them read k bits, the rest k - 1, and together they map back onto every state.
struct LiteralEntry {
  std::int16_t delta = 0;
  std::uint8_t symbol = 0;
  std::int8_t bits = -1;  // -1: no symbol owns this state
};

struct ValueEntry {
  std::uint8_t totalBits = 0;
  std::uint8_t valueBits = 0xff;  // 0xff: no symbol owns this state
  std::int16_t delta = 0;
  std::int32_t base = 0;
};

// Calls `set(state, symbol, bits, delta)` for each state that a symbol owns. The caller has
// checked that the frequencies sum to at most `states`.
template <typename Set>
void forEachDecoderState(int states, int symbols, const std::uint16_t* freq, Set&& set) {
  int state = 0;
  for (int s = 0; s < symbols; ++s) {
    int f = freq[s];
    if (f == 0) continue;
    int k = stateShift(static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(states));
    int j0 = ((2 * states) >> k) - f;
    for (int j = 0; j < f; ++j, ++state) {
      if (j < j0)
        set(state, s, k, ((f + j) << k) - states);
      else
        set(state, s, k - 1, (j - j0) << (k - 1));
    }
  }
}

// Encoder entry of one symbol: the inverse of the decoder's mapping above.
struct EncoderEntry {
  std::int32_t s0 = 0;  // states at or above read k bits when decoded
  std::int32_t k = 0;
  std::int32_t delta0 = 0;
  std::int32_t delta1 = 0;
};

inline void buildEncoderTable(int states, int symbols, const std::uint16_t* freq, EncoderEntry* out) {
  int offset = 0;
  for (int s = 0; s < symbols; ++s) {
    int f = freq[s];
    if (f == 0) continue;
    int k = stateShift(static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(states));
    out[s].s0 = (f << k) - states;
    out[s].k = k;
    out[s].delta0 = offset - f + (states >> k);
    out[s].delta1 = k > 0 ? offset - f + (states >> (k - 1)) : 0;
    offset += f;
  }
}

}  // namespace tavrel::lzfse_format
