// The compressing half of `Lzfse`: one LZ77 match finder feeding either FSE (v2) blocks or
// LZVN blocks, each replaced by a stored block where coding would not make it smaller.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "core/logging/lzfse.h"
#include "core/logging/lzfse_format.h"

namespace tavrel {
namespace {

using namespace lzfse_format;

// Below this size LZVN's byte-aligned opcodes beat the cost of four frequency tables.
constexpr std::size_t kLzvnThreshold = 4096;
constexpr std::size_t kLzvnBlockBytes = 64 * 1024;
constexpr std::size_t kStoredBlockBytes = 1024 * 1024;
constexpr std::uint32_t kLzvnMaxDistance = 65535;

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void storeBlock(Bytes& out, ByteView in, std::size_t start, std::size_t size) {
  put32(out, kUncompressedMagic);
  put32(out, static_cast<std::uint32_t>(size));
  out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(start),
             in.begin() + static_cast<std::ptrdiff_t>(start + size));
}

// A run of literals followed by a match (match 0: literals only).
struct Sequence {
  std::uint32_t literals = 0;
  std::uint32_t match = 0;
  std::uint32_t distance = 0;
};

// A bounded search: a hash table of 4-byte prefixes with a few recent positions per entry,
// and the previous distance tried first (the v2 format codes it in almost no bits). A match
// is extended backwards into the pending literals, and after a short one the next position
// is tried too (one step of lazy evaluation). Positions inside a match are mostly not
// indexed, and a long run without matches is crossed in growing steps, which is what keeps
// incompressible input cheap.
class Matcher {
 public:
  // Small inputs get small tables: clearing a large one would cost more than matching.
  Matcher(ByteView in, std::uint32_t maxDistance)
      : in_(in),
        maxDistance_(maxDistance),
        hashBits_(std::clamp(static_cast<int>(std::bit_width(in.size())) - 2, 8, kMaxHashBits)),
        table_((std::size_t{1} << hashBits_) * kWays, 0) {}

  bool next(Sequence& seq) {
    const std::size_t n = in_.size();
    if (pos_ >= n) return false;
    const std::size_t start = pos_;
    std::size_t misses = 0;
    while (pos_ + kMinMatch <= n) {
      // Long literal runs are cut so that no block has to hold an unbounded one.
      if (pos_ - start >= kMaxLiteralRun) {
        seq = {static_cast<std::uint32_t>(pos_ - start), 0, 0};
        return true;
      }
      Match m = find(pos_);
      if (m.length < kMinMatch) {
        pos_ += 1 + (misses++ >> kSkipShift);
        continue;
      }
      if (m.length < kLazyLimit && pos_ + 1 + kMinMatch <= n) {
        Match later = find(pos_ + 1);
        if (later.length > m.length) {
          ++pos_;
          m = later;
        }
      }
      // Bytes before the match that also equal the bytes before its source join it.
      while (pos_ > start && pos_ > m.distance && m.length < kMaxMatch &&
             in_[pos_ - 1] == in_[pos_ - 1 - m.distance]) {
        --pos_;
        ++m.length;
      }
      seq = {static_cast<std::uint32_t>(pos_ - start), static_cast<std::uint32_t>(m.length), m.distance};
      const std::size_t end = pos_ + m.length;
      // A few positions of the match are indexed, so that text repeating it is found again.
      if (end + kMinMatch <= n) {
        insert(pos_ + 1);
        insert(end - 2);
        insert(end - 1);
      }
      pos_ = end;
      lastDistance_ = m.distance;
      return true;
    }
    pos_ = n;
    seq = {static_cast<std::uint32_t>(n - start), 0, 0};
    return true;
  }

 private:
  // 2^15 entries of two positions: 256 KiB, small enough to stay in the core's cache.
  static constexpr int kMaxHashBits = 15;
  static constexpr std::size_t kWays = 2;
  static constexpr std::size_t kMinMatch = 4;
  static constexpr std::size_t kMaxMatch = kMaxMValue;
  // Only a short match is worth the second look one byte later.
  static constexpr std::size_t kLazyLimit = 8;
  static constexpr std::size_t kMaxLiteralRun = 16 * 1024;
  // After 2^kSkipShift positions without a match the search moves 2 bytes at a time, then 3...
  static constexpr int kSkipShift = 6;
  // A match this long is good enough: searching on for a longer one costs more than it saves.
  static constexpr std::size_t kGoodLength = 64;

  struct Match {
    std::size_t length = 0;
    std::uint32_t distance = 0;
  };

  std::uint32_t load32(std::size_t p) const {
    std::uint32_t v;
    std::memcpy(&v, in_.data() + p, 4);
    return v;
  }

  std::uint32_t hash(std::size_t p) const { return (load32(p) * 2654435761u) >> (32 - hashBits_); }

  // Positions are kept in 32 bits. Beyond 4 GiB an entry may name the wrong earlier position;
  // every candidate's bytes are compared before use, so that only costs a missed match.
  void insert(std::size_t p) { push(&table_[hash(p) * kWays], p); }

  // The newest position first, the oldest dropped.
  static void push(std::uint32_t* way, std::size_t p) {
    for (std::size_t w = kWays - 1; w > 0; --w) way[w] = way[w - 1];
    way[0] = static_cast<std::uint32_t>(p);
  }

  static_assert(std::endian::native == std::endian::little, "matchLength counts equal bytes from the low end");

  std::size_t matchLength(std::size_t candidate, std::size_t p, std::size_t limit) const {
    const std::uint8_t* a = in_.data() + candidate;
    const std::uint8_t* b = in_.data() + p;
    std::size_t len = 0;
    while (len + 8 <= limit) {
      std::uint64_t x, y;
      std::memcpy(&x, a + len, 8);
      std::memcpy(&y, b + len, 8);
      if (x != y) return len + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
      len += 8;
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
  }

  // The longest match at `p` among the previous distance and the indexed positions; indexes `p`.
  Match find(std::size_t p) {
    const std::size_t limit = std::min(kMaxMatch, in_.size() - p);
    const std::uint32_t here = load32(p);
    Match best;
    if (lastDistance_ != 0 && lastDistance_ <= p && load32(p - lastDistance_) == here) {
      best = {matchLength(p - lastDistance_, p, limit), lastDistance_};
    }
    std::uint32_t* way = &table_[hash(p) * kWays];
    if (best.length < kGoodLength) {
      for (std::size_t w = 0; w < kWays && best.length < limit; ++w) {
        const std::uint32_t distance = static_cast<std::uint32_t>(p) - way[w];
        if (distance == 0 || distance > maxDistance_ || distance > p) continue;
        const std::size_t c = p - distance;
        if (load32(c) != here || in_[c + best.length] != in_[p + best.length]) continue;
        const std::size_t len = matchLength(c, p, limit);
        if (len > best.length) best = {len, distance};
      }
    }
    push(way, p);
    return best;
  }

  ByteView in_;
  std::uint32_t maxDistance_;
  int hashBits_;
  std::vector<std::uint32_t> table_;
  std::size_t pos_ = 0;
  std::uint32_t lastDistance_ = 0;
};

// Forward bit writer: each value lands above the previous ones, so that the decoder, which
// reads from the end, meets the last value written first. Writes whole 64-bit words into a
// buffer sized up front for the most the caller can push; between flushes at most 56 bits
// may be pushed.
class ForwardBits {
 public:
  ForwardBits(Bytes& out, std::size_t maxBytes) : out_(out) { out_.resize(maxBytes + 8); }

  void push(int n, std::uint64_t bits) {
    accum_ |= bits << count_;
    count_ += n;
  }

  void flush() {
    std::memcpy(out_.data() + at_, &accum_, 8);
    const int bytes = count_ >> 3;
    at_ += static_cast<std::size_t>(bytes);
    accum_ = bytes == 0 ? accum_ : accum_ >> (8 * bytes);
    count_ &= 7;
  }

  // Writes the last partial byte and trims the buffer; returns minus the number of unused
  // high bits of that byte.
  int finish() {
    flush();
    int unused = 0;
    if (count_ > 0) {
      out_[at_++] = static_cast<std::uint8_t>(accum_);
      unused = count_ - 8;
    }
    out_.resize(at_);
    accum_ = 0;
    count_ = 0;
    return unused;
  }

 private:
  Bytes& out_;
  std::size_t at_ = 0;
  std::uint64_t accum_ = 0;
  int count_ = 0;
};

inline void fseEncode(std::uint32_t& state, const EncoderEntry& e, ForwardBits& out) {
  const bool high = static_cast<std::int32_t>(state) >= e.s0;
  const int nbits = high ? e.k : e.k - 1;
  out.push(nbits, state & ((std::uint32_t{1} << nbits) - 1));
  state = static_cast<std::uint32_t>((high ? e.delta0 : e.delta1) + static_cast<std::int32_t>(state >> nbits));
}

// Scales occurrence counts to frequencies summing to exactly `states`, every symbol that
// occurs keeping at least 1.
void normalize(const std::uint32_t* counts, int symbols, int states, std::uint16_t* freq) {
  std::uint64_t total = 0;
  for (int i = 0; i < symbols; ++i) total += counts[i];
  std::fill(freq, freq + symbols, std::uint16_t{0});
  if (total == 0) return;
  int sum = 0, largest = -1;
  for (int i = 0; i < symbols; ++i) {
    if (counts[i] == 0) continue;
    std::uint64_t f = (std::uint64_t{counts[i]} * static_cast<std::uint64_t>(states) + total / 2) / total;
    freq[i] = static_cast<std::uint16_t>(std::max<std::uint64_t>(f, 1));
    sum += freq[i];
    if (largest < 0 || counts[i] > counts[largest]) largest = i;
  }
  int diff = states - sum;
  if (diff > 0) freq[largest] = static_cast<std::uint16_t>(freq[largest] + diff);
  // Too much after rounding up the rare symbols: take it back from the common ones.
  while (diff < 0) {
    int i = static_cast<int>(std::max_element(freq, freq + symbols) - freq);
    int take = std::min({-diff, freq[i] - 1, std::max(1, freq[i] / 4)});
    freq[i] = static_cast<std::uint16_t>(freq[i] - take);
    diff += take;
  }
}

int lSymbol(std::uint32_t v) { return v < 16 ? static_cast<int>(v) : v < 20 ? 16 : v < 28 ? 17 : v < 60 ? 18 : 19; }
int mSymbol(std::uint32_t v) { return v < 16 ? static_cast<int>(v) : v < 24 ? 16 : v < 56 ? 17 : v < 312 ? 18 : 19; }
// Past the first four, distance symbols come in groups of four sharing e extra bits, the
// group starting at 2^(e+2) - 4.
constexpr int dSymbol(std::uint32_t v) {
  if (v < 4) return static_cast<int>(v);
  const int e = std::bit_width(v + 4) - 3;
  return 4 * e + static_cast<int>((v - ((std::uint32_t{1} << (e + 2)) - 4)) >> e);
}

constexpr bool dSymbolsMatchTable() {
  for (int s = 0; s < kDSymbols; ++s) {
    const auto first = static_cast<std::uint32_t>(kDBase[s]);
    if (dSymbol(first) != s || dSymbol(first + (std::uint32_t{1} << kDExtraBits[s]) - 1) != s) return false;
  }
  return true;
}
static_assert(dSymbolsMatchTable());

// One literal run and match of an FSE block; a literal-only triple has no distance of its
// own (0) and reuses whichever is current.
struct Triple {
  std::uint32_t l = 0;
  std::uint32_t m = 0;
  std::uint32_t d = 0;
};

Bytes encodeV2Block(std::vector<std::uint8_t>& literals, const std::vector<Triple>& triples, std::uint32_t rawBytes) {
  // The decoder reads literals four at a time; the padding is decoded and never used.
  const std::uint8_t pad = literals.empty() ? 0 : literals.back();
  while (literals.size() % 4 != 0) literals.push_back(pad);

  // A coded distance of 0 repeats the previous one. A block starts with none, so a leading
  // literal-only triple names distance 1, which every decoder accepts after a literal.
  // Each triple's coded distance and its three symbols, worked out once for the counting
  // and the coding below.
  struct Coded {
    std::uint32_t d;
    std::uint8_t lSymbol, mSymbol, dSymbol;
  };
  std::vector<Coded> coded(triples.size());
  std::array<std::uint32_t, kAllSymbols> counts{};
  std::uint32_t* lCount = counts.data();
  std::uint32_t* mCount = lCount + kLSymbols;
  std::uint32_t* dCount = mCount + kMSymbols;
  std::uint32_t* literalCounts = dCount + kDSymbols;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < triples.size(); ++i) {
    const Triple& t = triples[i];
    std::uint32_t d;
    if (t.d == 0) {
      d = previous != 0 ? 0 : 1;
      if (previous == 0) previous = 1;
    } else {
      d = t.d == previous ? 0 : t.d;
      previous = t.d;
    }
    const Coded c{d, static_cast<std::uint8_t>(lSymbol(t.l)), static_cast<std::uint8_t>(mSymbol(t.m)),
                  static_cast<std::uint8_t>(dSymbol(d))};
    coded[i] = c;
    ++lCount[c.lSymbol];
    ++mCount[c.mSymbol];
    ++dCount[c.dSymbol];
  }
  // Four tables of counts, so that runs of one byte do not serialise on one counter.
  std::array<std::array<std::uint32_t, kLiteralSymbols>, 4> literalTally{};
  const std::size_t literalRun = literals.size() & ~std::size_t{3};
  for (std::size_t i = 0; i < literalRun; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) ++literalTally[j][literals[i + j]];
  }
  for (std::size_t i = literalRun; i < literals.size(); ++i) ++literalTally[0][literals[i]];
  for (int b = 0; b < kLiteralSymbols; ++b) {
    literalCounts[b] = literalTally[0][b] + literalTally[1][b] + literalTally[2][b] + literalTally[3][b];
  }

  std::array<std::uint16_t, kAllSymbols> freq{};
  std::uint16_t* lFreq = freq.data();
  std::uint16_t* mFreq = lFreq + kLSymbols;
  std::uint16_t* dFreq = mFreq + kMSymbols;
  std::uint16_t* literalFreq = dFreq + kDSymbols;
  normalize(lCount, kLSymbols, kLStates, lFreq);
  normalize(mCount, kMSymbols, kMStates, mFreq);
  normalize(dCount, kDSymbols, kDStates, dFreq);
  normalize(literalCounts, kLiteralSymbols, kLiteralStates, literalFreq);

  std::array<EncoderEntry, kLSymbols> lTable{};
  std::array<EncoderEntry, kMSymbols> mTable{};
  std::array<EncoderEntry, kDSymbols> dTable{};
  std::array<EncoderEntry, kLiteralSymbols> literalTable{};
  buildEncoderTable(kLStates, kLSymbols, lFreq, lTable.data());
  buildEncoderTable(kMStates, kMSymbols, mFreq, mTable.data());
  buildEncoderTable(kDStates, kDSymbols, dFreq, dTable.data());
  buildEncoderTable(kLiteralStates, kLiteralSymbols, literalFreq, literalTable.data());

  // Both streams are written last symbol first, so that they decode first to last.
  // At most 10 bits a literal, 54 an L, M, D triple (extra bits and state bits).
  Bytes literalPayload;
  ForwardBits literalBits(literalPayload, literals.size() * 10 / 8 + 8);
  std::array<std::uint32_t, 4> literalState{};
  for (std::size_t i = literals.size(); i > 0; i -= 4) {
    for (int j = 3; j >= 0; --j) fseEncode(literalState[j], literalTable[literals[i - 4 + j]], literalBits);
    literalBits.flush();
  }
  const int literalUnused = literalBits.finish();

  Bytes lmdPayload;
  ForwardBits lmdBits(lmdPayload, triples.size() * 7 + 8);
  std::uint32_t lState = 0, mState = 0, dState = 0;
  auto encodeValue = [&](std::uint32_t value, int symbol, const std::uint8_t* extraBits, const std::int32_t* base,
                         const EncoderEntry* table, std::uint32_t& state) {
    // Extra bits first: the decoder takes the state bits from above them in one read.
    lmdBits.push(extraBits[symbol], value - static_cast<std::uint32_t>(base[symbol]));
    fseEncode(state, table[symbol], lmdBits);
  };
  for (std::size_t i = triples.size(); i-- > 0;) {
    const Coded& c = coded[i];
    encodeValue(c.d, c.dSymbol, kDExtraBits.data(), kDBase.data(), dTable.data(), dState);
    encodeValue(triples[i].m, c.mSymbol, kMExtraBits.data(), kMBase.data(), mTable.data(), mState);
    encodeValue(triples[i].l, c.lSymbol, kLExtraBits.data(), kLBase.data(), lTable.data(), lState);
    lmdBits.flush();
  }
  const int lmdUnused = lmdBits.finish();

  Bytes freqBytes;
  {
    std::uint32_t accum = 0;
    int count = 0;
    for (std::uint16_t f : freq) {
      FreqCode code = encodeFreq(f);
      accum |= code.bits << count;
      count += code.length;
      while (count >= 8) {
        freqBytes.push_back(static_cast<std::uint8_t>(accum));
        accum >>= 8;
        count -= 8;
      }
    }
    if (count > 0) freqBytes.push_back(static_cast<std::uint8_t>(accum));
  }

  const std::uint64_t v0 = std::uint64_t{static_cast<std::uint32_t>(literals.size())} |
                           std::uint64_t{literalPayload.size()} << 20 | std::uint64_t{triples.size()} << 40 |
                           std::uint64_t(literalUnused + 7) << 60;
  const std::uint64_t v1 = std::uint64_t{literalState[0]} | std::uint64_t{literalState[1]} << 10 |
                           std::uint64_t{literalState[2]} << 20 | std::uint64_t{literalState[3]} << 30 |
                           std::uint64_t{lmdPayload.size()} << 40 | std::uint64_t(lmdUnused + 7) << 60;
  const std::uint64_t v2 = std::uint64_t{kV2FixedHeaderSize + freqBytes.size()} | std::uint64_t{lState} << 32 |
                           std::uint64_t{mState} << 42 | std::uint64_t{dState} << 52;

  Bytes block;
  block.reserve(kV2FixedHeaderSize + freqBytes.size() + literalPayload.size() + lmdPayload.size());
  put32(block, kCompressedV2Magic);
  put32(block, rawBytes);
  put64(block, v0);
  put64(block, v1);
  put64(block, v2);
  block.insert(block.end(), freqBytes.begin(), freqBytes.end());
  block.insert(block.end(), literalPayload.begin(), literalPayload.end());
  block.insert(block.end(), lmdPayload.begin(), lmdPayload.end());
  return block;
}

class FseBlockWriter {
 public:
  FseBlockWriter(ByteView in, Bytes& out) : in_(in), out_(out) {}

  void add(const Sequence& seq) {
    std::uint32_t l = seq.literals;
    while (l > kMaxLValue) {
      push(kMaxLValue, 0, 0);
      l -= kMaxLValue;
    }
    if (l > 0 || seq.match > 0) push(l, seq.match, seq.match > 0 ? seq.distance : 0);
  }

  void finish() { emitBlock(); }

 private:
  void push(std::uint32_t l, std::uint32_t m, std::uint32_t d) {
    if (triples_.size() == kMatchesPerBlock || literals_.size() + l > kLiteralsPerBlock) emitBlock();
    literals_.insert(literals_.end(), in_.begin() + static_cast<std::ptrdiff_t>(cursor_),
                     in_.begin() + static_cast<std::ptrdiff_t>(cursor_ + l));
    triples_.push_back({l, m, d});
    cursor_ += std::size_t{l} + m;
  }

  void emitBlock() {
    if (triples_.empty()) return;
    const std::size_t raw = cursor_ - blockStart_;
    Bytes block = encodeV2Block(literals_, triples_, static_cast<std::uint32_t>(raw));
    if (block.size() < raw + 8)
      out_.insert(out_.end(), block.begin(), block.end());
    else
      storeBlock(out_, in_, blockStart_, raw);
    blockStart_ = cursor_;
    literals_.clear();
    triples_.clear();
  }

  ByteView in_;
  Bytes& out_;
  std::size_t blockStart_ = 0;
  std::size_t cursor_ = 0;
  std::vector<std::uint8_t> literals_;
  std::vector<Triple> triples_;
};

// LZVN opcodes that carry a literal run of 0-3 bytes and a distance take matches of 3 up to
// this length, depending on the literal run.
constexpr std::array<std::uint32_t, 4> kLzvnMaxMatch = {10, 8, 6, 4};

class LzvnBlockWriter {
 public:
  LzvnBlockWriter(ByteView in, Bytes& out) : in_(in), out_(out) {}

  void add(const Sequence& seq) {
    std::uint32_t l = seq.literals;
    std::uint32_t inOpcode = seq.match > 0 && l <= 3 ? l : 0;
    literalRun(l - inOpcode);
    if (seq.match > 0) match(inOpcode, seq.match, seq.distance);
    if (cursor_ - blockStart_ >= kLzvnBlockBytes) emitBlock();
  }

  void finish() { emitBlock(); }

 private:
  void literalRun(std::uint32_t l) {
    while (l > 0) {
      std::uint32_t chunk = std::min<std::uint32_t>(l, 271);
      if (chunk >= 16) {
        payload_.push_back(0xe0);
        payload_.push_back(static_cast<std::uint8_t>(chunk - 16));
      } else {
        payload_.push_back(static_cast<std::uint8_t>(0xe0 | chunk));
      }
      copyLiterals(chunk);
      l -= chunk;
    }
  }

  void copyLiterals(std::uint32_t l) {
    payload_.insert(payload_.end(), in_.begin() + static_cast<std::ptrdiff_t>(cursor_),
                    in_.begin() + static_cast<std::ptrdiff_t>(cursor_ + l));
    cursor_ += l;
  }

  // Extends the current match with the previous distance.
  void matchRest(std::uint32_t m) {
    while (m > 0) {
      std::uint32_t chunk = std::min<std::uint32_t>(m, 271);
      if (chunk >= 16) {
        payload_.push_back(0xf0);
        payload_.push_back(static_cast<std::uint8_t>(chunk - 16));
      } else {
        payload_.push_back(static_cast<std::uint8_t>(0xf0 | chunk));
      }
      m -= chunk;
    }
  }

  void match(std::uint32_t l, std::uint32_t m, std::uint32_t d) {
    const std::uint32_t lm = l << 6;
    std::uint32_t first;
    if (d == dPrev_) {
      if (l == 0) {
        cursor_ += m;
        matchRest(m);
        return;
      }
      first = std::min(m, kLzvnMaxMatch[l]);
      payload_.push_back(static_cast<std::uint8_t>(lm | (first - 3) << 3 | 6));
      copyLiterals(l);
    } else if (d < 1536 && m <= kLzvnMaxMatch[l]) {
      first = m;
      payload_.push_back(static_cast<std::uint8_t>(lm | (first - 3) << 3 | d >> 8));
      payload_.push_back(static_cast<std::uint8_t>(d));
      copyLiterals(l);
    } else if (d < 16384) {
      first = std::min<std::uint32_t>(m, 34);
      payload_.push_back(static_cast<std::uint8_t>(0xa0 | l << 3 | (first - 3) >> 2));
      payload_.push_back(static_cast<std::uint8_t>(((first - 3) & 3) | (d & 0x3f) << 2));
      payload_.push_back(static_cast<std::uint8_t>(d >> 6));
      copyLiterals(l);
    } else {
      first = std::min(m, kLzvnMaxMatch[l]);
      payload_.push_back(static_cast<std::uint8_t>(lm | (first - 3) << 3 | 7));
      payload_.push_back(static_cast<std::uint8_t>(d));
      payload_.push_back(static_cast<std::uint8_t>(d >> 8));
      copyLiterals(l);
    }
    dPrev_ = d;
    cursor_ += m;
    matchRest(m - first);
  }

  void emitBlock() {
    if (cursor_ == blockStart_) return;
    const std::size_t raw = cursor_ - blockStart_;
    payload_.push_back(0x06);  // end of stream, padded to 8 bytes
    payload_.insert(payload_.end(), 7, 0);
    if (12 + payload_.size() < 8 + raw) {
      put32(out_, kLzvnMagic);
      put32(out_, static_cast<std::uint32_t>(raw));
      put32(out_, static_cast<std::uint32_t>(payload_.size()));
      out_.insert(out_.end(), payload_.begin(), payload_.end());
    } else {
      storeBlock(out_, in_, blockStart_, raw);
    }
    payload_.clear();
    blockStart_ = cursor_;
    dPrev_ = 0;
  }

  ByteView in_;
  Bytes& out_;
  std::size_t blockStart_ = 0;
  std::size_t cursor_ = 0;
  std::uint32_t dPrev_ = 0;
  Bytes payload_;
};

template <typename Writer>
void compressWith(ByteView in, std::uint32_t maxDistance, Bytes& out) {
  Matcher matcher(in, maxDistance);
  Writer writer(in, out);
  Sequence seq;
  while (matcher.next(seq)) writer.add(seq);
  writer.finish();
}

}  // namespace

Bytes Lzfse::compress(ByteView input, LzfseMethod method) {
  Bytes out;
  out.reserve(input.size() / 2 + 64);
  if (method == LzfseMethod::automatic)
    method = input.size() < kLzvnThreshold ? LzfseMethod::lzvn : LzfseMethod::fse;
  switch (method) {
    case LzfseMethod::lzvn:
      compressWith<LzvnBlockWriter>(input, kLzvnMaxDistance, out);
      break;
    case LzfseMethod::fse:
      compressWith<FseBlockWriter>(input, kMaxDValue, out);
      break;
    case LzfseMethod::automatic:
    case LzfseMethod::uncompressed:
      for (std::size_t start = 0; start < input.size(); start += kStoredBlockBytes)
        storeBlock(out, input, start, std::min(kStoredBlockBytes, input.size() - start));
      break;
  }
  put32(out, kEndOfStreamMagic);
  return out;
}

}  // namespace tavrel
