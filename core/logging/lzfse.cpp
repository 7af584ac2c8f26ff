#include "core/logging/lzfse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "core/logging/lzfse_format.h"

namespace tavrel {

std::string_view describe(LzfseError error) {
  switch (error) {
    case LzfseError::truncated:
      return "the LZFSE stream is cut short";
    case LzfseError::badMagic:
      return "the LZFSE stream has a block of unknown kind";
    case LzfseError::corrupt:
      return "the LZFSE stream is damaged";
    case LzfseError::outputLimit:
      return "the LZFSE stream decodes to more bytes than expected";
    case LzfseError::trailingData:
      return "bytes follow the end of the LZFSE stream";
    case LzfseError::stopped:
      return "the receiver of the decoded bytes stopped the LZFSE stream";
  }
  return "unknown LZFSE error";
}

namespace {

using namespace lzfse_format;

std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

static_assert(std::endian::native == std::endian::little, "the fast paths load little-endian words directly");

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint64_t loadLE(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Empty outputs and literal buffers have no storage at all.
void copyBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n > 0) std::memcpy(dst, src, n);
}

std::uint64_t field(std::uint64_t word, int offset, int bits) {
  return (word >> offset) & ((std::uint64_t{1} << bits) - 1);
}

std::uint64_t lowBits(std::uint64_t v, int n) { return v & ((std::uint64_t{1} << n) - 1); }

// Spare bytes kept after the end of the output and of the decoded literals, so that the
// copies of the FSE blocks may move whole 16-byte chunks past what they need.
constexpr std::size_t kSlack = 48;

void copy16(std::uint8_t* dst, const std::uint8_t* src) { std::memcpy(dst, src, 16); }

// Copies `n` bytes in 16-byte chunks, the first always (most runs are short, and a fixed
// copy costs less than a mispredicted loop); may write up to 16 bytes past dst + n and read
// as far past src + n. The ranges may overlap only as a match's do with a distance of 16 or
// more.
void wildCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  copy16(dst, src);
  for (std::size_t i = 16; i < n; i += 16) copy16(dst + i, src + i);
}

// A match's bytes: `distance` back from `dst`, `n` of them, overlapping when the distance is
// shorter than the match. May write up to 32 bytes past dst + n.
void copyMatch(std::uint8_t* dst, std::size_t distance, std::size_t n) {
  const std::uint8_t* src = dst - distance;
  if (distance >= 16) {
    copy16(dst, src);
    copy16(dst + 16, src + 16);
    for (std::size_t i = 32; i < n; i += 16) copy16(dst + i, src + i);
  } else if (distance >= 8) {
    for (std::size_t i = 0; i < n; i += 8) std::memcpy(dst + i, src + i, 8);
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// The FSE streams are written forwards and read backwards from their last byte, most
// significant bits first. After each refill the accumulator holds 56 to 63 bits, enough
// for four literals or one L, M, D triple. Reads may reach a few bytes before the payload
// (into the block header) when the payload is short, as the format allows; `floor_` keeps
// them inside the block.
class BackwardBits {
 public:
  BackwardBits(const std::uint8_t* floor, const std::uint8_t* end) : floor_(floor), pos_(end) {}

  // `bits` (-8..0) is how many bits of the last byte are unused, as a negative count.
  bool init(int bits) {
    if (bits < -8 || bits > 0) return false;
    int bytes = bits == 0 ? 7 : 8;
    if (pos_ - floor_ < bytes) return false;
    pos_ -= bytes;
    accum_ = loadLE(pos_, bytes);
    count_ = bits == 0 ? 56 : 64 + bits;
    return (accum_ >> count_) == 0;  // the unused top bits must be zero
  }

  bool refill() {
    int bits = (63 - count_) & ~7;
    int bytes = bits >> 3;
    if (pos_ - floor_ < bytes) return false;
    if (bytes == 0) return true;
    pos_ -= bytes;
    // The bytes just below the old position, as the high bytes of one 8-byte load where the
    // block has room for it.
    const std::uint64_t fresh = pos_ + bytes - floor_ >= 8 ? load64(pos_ + bytes - 8) >> (64 - bits) : loadLE(pos_, bytes);
    accum_ = (accum_ << bits) | fresh;
    count_ += bits;
    return true;
  }

  // Callers never take more than a refill provides; a damaged table cannot make them. Bits
  // above `count_` are left over from earlier pulls and are masked off here.
  std::uint64_t pull(int n) {
    count_ -= n;
    return (accum_ >> count_) & ((std::uint64_t{1} << n) - 1);
  }

 private:
  const std::uint8_t* floor_;
  const std::uint8_t* pos_;
  std::uint64_t accum_ = 0;
  int count_ = 0;
};

struct FseHeader {
  std::uint32_t rawBytes = 0;
  std::uint32_t literals = 0;
  std::uint32_t matches = 0;
  std::uint32_t literalPayloadBytes = 0;
  std::uint32_t lmdPayloadBytes = 0;
  std::int32_t literalBits = 0;
  std::array<std::uint16_t, 4> literalState{};
  std::int32_t lmdBits = 0;
  std::uint16_t lState = 0;
  std::uint16_t mState = 0;
  std::uint16_t dState = 0;
  std::array<std::uint16_t, kAllSymbols> freq{};  // L, M, D, then literal frequencies

  const std::uint16_t* lFreq() const { return freq.data(); }
  const std::uint16_t* mFreq() const { return freq.data() + kLSymbols; }
  const std::uint16_t* dFreq() const { return freq.data() + kLSymbols + kMSymbols; }
  const std::uint16_t* literalFreq() const { return freq.data() + kLSymbols + kMSymbols + kDSymbols; }
};

bool freqFits(const std::uint16_t* freq, int symbols, int states) {
  int sum = 0;
  for (int i = 0; i < symbols; ++i) sum += freq[i];
  return sum <= states;
}

template <std::size_t N>
void buildValueTable(int states, int symbols, const std::uint16_t* freq, const std::uint8_t* extraBits,
                     const std::int32_t* base, std::array<ValueEntry, N>& table) {
  table.fill(ValueEntry{});
  forEachDecoderState(states, symbols, freq, [&](int state, int s, int k, int delta) {
    table[state] = ValueEntry{static_cast<std::uint8_t>(k + extraBits[s]), extraBits[s],
                              static_cast<std::int16_t>(delta), base[s]};
  });
}

static_assert(Lzfse::kWindowSize >= kMaxDValue && Lzfse::kWindowSize >= 0xffff,
              "the window must hold every distance a match can name");

// Without a sink the whole output stays in `out_`. With one, `out_` holds the last bytes
// decoded: everything but the window is handed over whenever a piece's worth has gathered.
// `dst_` indexes `out_`, `delivered_` counts what left it.
class Decoder {
 public:
  Decoder(ByteView input, std::uint64_t maxOutput, const Lzfse::Sink* sink)
      : in_(input), maxOutput_(maxOutput), sink_(sink) {}

  std::expected<void, LzfseError> run() {
    // The whole output in one allocation: growing it block by block would copy it over and
    // over (and fault in fresh pages each time).
    if (!sink_) out_.reserve(static_cast<std::size_t>(std::min(announcedSize(), maxOutput_)) + kSlack);
    for (;;) {
      if (remaining() < 4) return std::unexpected(LzfseError::truncated);
      std::uint32_t magic = load32(at(pos_));
      std::expected<void, LzfseError> done;
      switch (magic) {
        case kEndOfStreamMagic:
          pos_ += 4;
          if (pos_ != in_.size()) return std::unexpected(LzfseError::trailingData);
          return handOverRest();
        case kUncompressedMagic:
          done = storedBlock();
          break;
        case kLzvnMagic:
          done = lzvnBlock();
          break;
        case kCompressedV1Magic:
          done = v1Block();
          break;
        case kCompressedV2Magic:
          done = v2Block();
          break;
        default:
          return std::unexpected(LzfseError::badMagic);
      }
      if (!done) return std::unexpected(done.error());
    }
  }

  Bytes takeOutput() {
    out_.resize(dst_);
    return std::move(out_);
  }
  std::uint64_t produced() const { return delivered_ + dst_; }

 private:
  using Status = std::expected<void, LzfseError>;
  static constexpr std::size_t kBufferSize = Lzfse::kWindowSize + Lzfse::kPieceSize;

  std::size_t remaining() const { return in_.size() - pos_; }

  // What the blocks' headers say they decode to, as far as the headers can be walked; only a
  // hint for the allocation, every block is checked again when it is decoded.
  std::uint64_t announcedSize() const {
    std::uint64_t total = 0;
    for (std::size_t at = 0; in_.size() - at >= 12;) {
      const std::uint8_t* p = in_.data() + at;
      const std::uint32_t magic = load32(p);
      std::uint64_t blockSize = 0;
      if (magic == kUncompressedMagic) {
        blockSize = 8 + std::uint64_t{load32(p + 4)};
      } else if (magic == kLzvnMagic) {
        blockSize = 12 + std::uint64_t{load32(p + 8)};
      } else if (magic == kCompressedV2Magic && in_.size() - at >= kV2FixedHeaderSize) {
        const std::uint64_t v0 = loadLE(p + 8, 8), v1 = loadLE(p + 16, 8), v2 = loadLE(p + 24, 8);
        // A header claiming less than its own fixed part would not move the walk forward.
        if (field(v2, 0, 32) < kV2FixedHeaderSize) break;
        blockSize = field(v2, 0, 32) + field(v0, 20, 20) + field(v1, 40, 20);
      } else if (magic == kCompressedV1Magic && in_.size() - at >= kV1HeaderSize) {
        blockSize = kV1HeaderSize + std::uint64_t{load32(p + 20)} + load32(p + 24);
      } else {
        break;
      }
      total += load32(p + 4);
      if (blockSize > in_.size() - at) break;
      at += static_cast<std::size_t>(blockSize);
    }
    return total;
  }
  const std::uint8_t* at(std::size_t offset) const { return in_.data() + offset; }

  // Accepts a block's claim once it is known to fit the caller's limit and to be within what
  // its payload can produce. Without a sink the block's room is made at once.
  Status claim(std::uint64_t rawBytes, std::uint64_t mostPossible) {
    if (rawBytes > maxOutput_ - produced()) return std::unexpected(LzfseError::outputLimit);
    if (rawBytes > mostPossible) return std::unexpected(LzfseError::corrupt);
    if (!sink_) out_.resize(dst_ + rawBytes + kSlack);
    return {};
  }

  // Room for `n` more bytes at `dst_` (n is at most a piece), and kSlack spare bytes after
  // them. Invalidates pointers into `out_`.
  Status room(std::size_t n) {
    if (out_.size() - dst_ >= n + kSlack) return {};
    std::size_t size = std::max({dst_ + n + kSlack, 2 * out_.size(), std::size_t{4096}});
    if (sink_) {
      // A full buffer holds more than the window, since n is at most a piece.
      if (dst_ + n > kBufferSize) {
        if (auto r = handOver(dst_ - Lzfse::kWindowSize); !r) return r;
      }
      size = std::min(size, kBufferSize + kSlack);
    }
    out_.resize(size);
    return {};
  }

  // Hands the first `n` bytes of `out_` to the sink and drops them.
  Status handOver(std::size_t n) {
    if (!sink_ || n == 0) return {};
    if (!(*sink_)(ByteView(out_.data(), n))) return std::unexpected(LzfseError::stopped);
    std::memmove(out_.data(), out_.data() + n, dst_ - n);
    dst_ -= n;
    delivered_ += n;
    return {};
  }

  Status handOverRest() {
    if (!sink_) return {};
    for (std::size_t at = 0; at < dst_;) {
      const std::size_t n = std::min(dst_ - at, Lzfse::kPieceSize);
      if (!(*sink_)(ByteView(out_.data() + at, n))) return std::unexpected(LzfseError::stopped);
      at += n;
      delivered_ += n;
    }
    dst_ = 0;
    return {};
  }

  Status storedBlock() {
    if (remaining() < 8) return std::unexpected(LzfseError::truncated);
    std::uint32_t rawBytes = load32(at(pos_ + 4));
    if (rawBytes > remaining() - 8) return std::unexpected(LzfseError::truncated);
    if (auto r = claim(rawBytes, rawBytes); !r) return r;
    const std::uint8_t* src = at(pos_ + 8);
    for (std::size_t left = rawBytes; left > 0;) {
      const std::size_t n = std::min(left, Lzfse::kPieceSize);
      if (auto r = room(n); !r) return r;
      copyBytes(out_.data() + dst_, src, n);
      dst_ += n;
      src += n;
      left -= n;
    }
    pos_ += 8 + std::size_t{rawBytes};
    return {};
  }

  Status lzvnBlock();
  Status v1Block();
  Status v2Block();
  Status fseBlock(const FseHeader& h, std::size_t headerSize);
  Status decodeLiterals(const FseHeader& h, const std::uint8_t* blockStart, const std::uint8_t* end);

  ByteView in_;
  std::uint64_t maxOutput_;
  const Lzfse::Sink* sink_;
  std::size_t pos_ = 0;
  Bytes out_;
  std::size_t dst_ = 0;
  std::uint64_t delivered_ = 0;
  // The current FSE block's literals, kSlack spare bytes after the last.
  std::vector<std::uint8_t> literals_;
  std::size_t literalCount_ = 0;
};

// LZVN: byte-aligned opcodes, each carrying up to a literal run and/or a match.
Decoder::Status Decoder::lzvnBlock() {
  if (remaining() < 12) return std::unexpected(LzfseError::truncated);
  std::uint32_t rawBytes = load32(at(pos_ + 4));
  std::uint32_t payloadBytes = load32(at(pos_ + 8));
  if (payloadBytes > remaining() - 12) return std::unexpected(LzfseError::truncated);
  // The densest opcode turns 2 payload bytes into 271 output bytes.
  if (auto r = claim(rawBytes, std::uint64_t{payloadBytes} * 136); !r) return r;
  std::size_t owed = rawBytes;  // output the block still has to produce
  const std::uint8_t* src = at(pos_ + 12);
  const std::uint8_t* srcEnd = src + payloadBytes;
  std::size_t dPrev = 0;
  auto bad = std::unexpected(LzfseError::corrupt);

  for (;;) {
    if (src >= srcEnd) return bad;  // the payload ended without its end-of-stream opcode
    const std::uint8_t op = src[0];
    std::size_t avail = static_cast<std::size_t>(srcEnd - src);
    std::size_t opLen = 1, literals = 0, match = 0, distance = dPrev;
    if (op >= 0xf0) {  // match with the previous distance
      if (op == 0xf0) {
        if (avail < 2) return bad;
        opLen = 2;
        match = std::size_t{src[1]} + 16;
      } else {
        match = op & 0x0f;
      }
    } else if (op >= 0xe0) {  // literal run
      if (op == 0xe0) {
        if (avail < 2) return bad;
        opLen = 2;
        literals = std::size_t{src[1]} + 16;
      } else {
        literals = op & 0x0f;
      }
    } else if (op >= 0xd0 || (op >= 0x70 && op < 0x80)) {
      return bad;
    } else if (op >= 0xa0 && op < 0xc0) {  // medium distance: 101LLMMM DDDDDDMM DDDDDDDD
      if (avail < 3) return bad;
      opLen = 3;
      literals = (op >> 3) & 3;
      match = (std::size_t{static_cast<std::uint8_t>(op & 7)} << 2 | (src[1] & 3)) + 3;
      distance = std::size_t{src[1]} >> 2 | std::size_t{src[2]} << 6;
    } else {
      literals = op >> 6;
      match = ((op >> 3) & 7) + 3;
      switch (op & 7) {
        case 6:
          if (op < 0x40) {
            if (op == 0x06) {  // end of stream: the opcode and 7 bytes of padding
              if (avail < 8) return bad;
              src += 8;
              if (src != srcEnd || owed != 0) return bad;
              pos_ += 12 + std::size_t{payloadBytes};
              return {};
            }
            if (op == 0x0e || op == 0x16) {  // no operation
              ++src;
              continue;
            }
            return bad;
          }
          break;  // previous distance
        case 7:  // large distance: LLMMM111 then 16 bits
          if (avail < 3) return bad;
          opLen = 3;
          distance = std::size_t{src[1]} | std::size_t{src[2]} << 8;
          break;
        default:  // small distance: LLMMMDDD DDDDDDDD
          if (avail < 2) return bad;
          opLen = 2;
          distance = std::size_t{static_cast<std::uint8_t>(op & 7)} << 8 | src[1];
          break;
      }
    }
    if (literals > avail - opLen) return bad;
    if (literals + match > owed) return bad;
    if (auto r = room(literals + match); !r) return r;
    owed -= literals + match;
    copyBytes(out_.data() + dst_, src + opLen, literals);
    src += opLen + literals;
    dst_ += literals;
    if (match > 0) {
      // Once bytes were handed over, `dst_` is at least the window, which no distance exceeds.
      if (distance == 0 || distance > dst_) return bad;
      std::uint8_t* o = out_.data();
      for (std::size_t i = 0; i < match; ++i) o[dst_ + i] = o[dst_ + i - distance];
      dst_ += match;
    }
    dPrev = distance;
  }
}

Decoder::Status Decoder::v1Block() {
  if (remaining() < kV1HeaderSize) return std::unexpected(LzfseError::truncated);
  const std::uint8_t* p = at(pos_);
  FseHeader h;
  h.rawBytes = load32(p + 4);
  // p + 8 holds the total payload size, which the two stream sizes below already give.
  h.literals = load32(p + 12);
  h.matches = load32(p + 16);
  h.literalPayloadBytes = load32(p + 20);
  h.lmdPayloadBytes = load32(p + 24);
  h.literalBits = static_cast<std::int32_t>(load32(p + 28));
  for (int i = 0; i < 4; ++i) h.literalState[i] = load16(p + 32 + 2 * i);
  h.lmdBits = static_cast<std::int32_t>(load32(p + 40));
  h.lState = load16(p + 44);
  h.mState = load16(p + 46);
  h.dState = load16(p + 48);
  for (int i = 0; i < kAllSymbols; ++i) h.freq[i] = load16(p + 50 + 2 * i);
  return fseBlock(h, kV1HeaderSize);
}

Decoder::Status Decoder::v2Block() {
  if (remaining() < kV2FixedHeaderSize) return std::unexpected(LzfseError::truncated);
  const std::uint8_t* p = at(pos_);
  std::uint64_t v0 = loadLE(p + 8, 8), v1 = loadLE(p + 16, 8), v2 = loadLE(p + 24, 8);
  std::size_t headerSize = field(v2, 0, 32);
  if (headerSize < kV2FixedHeaderSize || headerSize > kV2MaxHeaderSize) return std::unexpected(LzfseError::corrupt);
  if (remaining() < headerSize) return std::unexpected(LzfseError::truncated);

  FseHeader h;
  h.rawBytes = load32(p + 4);
  h.literals = static_cast<std::uint32_t>(field(v0, 0, 20));
  h.literalPayloadBytes = static_cast<std::uint32_t>(field(v0, 20, 20));
  h.matches = static_cast<std::uint32_t>(field(v0, 40, 20));
  h.literalBits = static_cast<std::int32_t>(field(v0, 60, 3)) - 7;
  for (int i = 0; i < 4; ++i) h.literalState[i] = static_cast<std::uint16_t>(field(v1, 10 * i, 10));
  h.lmdPayloadBytes = static_cast<std::uint32_t>(field(v1, 40, 20));
  h.lmdBits = static_cast<std::int32_t>(field(v1, 60, 3)) - 7;
  h.lState = static_cast<std::uint16_t>(field(v2, 32, 10));
  h.mState = static_cast<std::uint16_t>(field(v2, 42, 10));
  h.dState = static_cast<std::uint16_t>(field(v2, 52, 10));

  // A header with no frequency list leaves every table empty.
  const std::uint8_t* src = p + kV2FixedHeaderSize;
  const std::uint8_t* end = p + headerSize;
  if (src != end) {
    std::uint32_t accum = 0;
    int accumBits = 0;
    for (int i = 0; i < kAllSymbols; ++i) {
      while (src < end && accumBits + 8 <= 32) {
        accum |= static_cast<std::uint32_t>(*src++) << accumBits;
        accumBits += 8;
      }
      int length = 0;
      h.freq[i] = static_cast<std::uint16_t>(decodeFreq(accum, length));
      if (length > accumBits) return std::unexpected(LzfseError::corrupt);
      accum >>= length;
      accumBits -= length;
    }
    // The list must fill the header exactly, up to the padding of its last byte.
    if (accumBits >= 8 || src != end) return std::unexpected(LzfseError::corrupt);
  }
  return fseBlock(h, headerSize);
}

Decoder::Status Decoder::decodeLiterals(const FseHeader& h, const std::uint8_t* blockStart,
                                        const std::uint8_t* end) {
  std::array<LiteralEntry, kLiteralStates> table;
  forEachDecoderState(kLiteralStates, kLiteralSymbols, h.literalFreq(), [&](int state, int s, int k, int delta) {
    table[state] = LiteralEntry{static_cast<std::int16_t>(delta), static_cast<std::uint8_t>(s),
                                static_cast<std::int8_t>(k)};
  });
  BackwardBits bits(blockStart, end);
  if (!bits.init(h.literalBits)) return std::unexpected(LzfseError::corrupt);
  std::array<std::uint32_t, 4> state = {h.literalState[0], h.literalState[1], h.literalState[2], h.literalState[3]};
  // Literals come in groups of four, one per interleaved state.
  literalCount_ = (std::size_t{h.literals} + 3) & ~std::size_t{3};
  literals_.resize(literalCount_ + kSlack);
  for (std::size_t i = 0; i < literalCount_; i += 4) {
    if (!bits.refill()) return std::unexpected(LzfseError::corrupt);
    for (int j = 0; j < 4; ++j) {
      const LiteralEntry& e = table[state[j]];
      if (e.bits < 0) return std::unexpected(LzfseError::corrupt);
      literals_[i + j] = e.symbol;
      state[j] = static_cast<std::uint32_t>(e.delta + static_cast<int>(bits.pull(e.bits)));
    }
  }
  return {};
}

// One L, M or D value and the state after it; `ok` turns false on a state no symbol owns.
inline std::uint32_t decodeValue(const ValueEntry& e, std::uint32_t& state, BackwardBits& bits, bool& ok) {
  ok &= e.valueBits != 0xff;
  const std::uint64_t stateAndValue = bits.pull(e.totalBits);
  state = static_cast<std::uint32_t>(e.delta + static_cast<int>(stateAndValue >> (e.valueBits & 31)));
  return static_cast<std::uint32_t>(e.base) + static_cast<std::uint32_t>(lowBits(stateAndValue, e.valueBits & 31));
}

Decoder::Status Decoder::fseBlock(const FseHeader& h, std::size_t headerSize) {
  auto bad = std::unexpected(LzfseError::corrupt);
  if (h.literals > kLiteralsPerBlock || h.matches > kMatchesPerBlock) return bad;
  for (auto s : h.literalState)
    if (s >= kLiteralStates) return bad;
  if (h.lState >= kLStates || h.mState >= kMStates || h.dState >= kDStates) return bad;
  if (!freqFits(h.lFreq(), kLSymbols, kLStates) || !freqFits(h.mFreq(), kMSymbols, kMStates) ||
      !freqFits(h.dFreq(), kDSymbols, kDStates) || !freqFits(h.literalFreq(), kLiteralSymbols, kLiteralStates))
    return bad;
  std::uint64_t payload = std::uint64_t{h.literalPayloadBytes} + h.lmdPayloadBytes;
  if (payload > remaining() - headerSize) return std::unexpected(LzfseError::truncated);

  const std::uint8_t* blockStart = at(pos_);
  const std::uint8_t* literalEnd = blockStart + headerSize + h.literalPayloadBytes;
  const std::uint8_t* lmdEnd = literalEnd + h.lmdPayloadBytes;
  std::uint64_t literalRoom = (std::uint64_t{h.literals} + 3) & ~std::uint64_t{3};
  if (auto r = claim(h.rawBytes, literalRoom + std::uint64_t{h.matches} * kMaxMValue); !r) return r;
  std::size_t owed = h.rawBytes;

  if (auto r = decodeLiterals(h, blockStart, literalEnd); !r) return r;

  std::array<ValueEntry, kLStates> lTable;
  std::array<ValueEntry, kMStates> mTable;
  std::array<ValueEntry, kDStates> dTable;
  buildValueTable(kLStates, kLSymbols, h.lFreq(), kLExtraBits.data(), kLBase.data(), lTable);
  buildValueTable(kMStates, kMSymbols, h.mFreq(), kMExtraBits.data(), kMBase.data(), mTable);
  buildValueTable(kDStates, kDSymbols, h.dFreq(), kDExtraBits.data(), kDBase.data(), dTable);

  BackwardBits bits(blockStart, lmdEnd);
  if (!bits.init(h.lmdBits)) return bad;
  std::uint32_t lState = h.lState, mState = h.mState, dState = h.dState;
  bool ok = true;
  std::size_t literal = 0;
  // A distance of 0 repeats the previous one; a block starts with none.
  std::size_t distance = 0;
  // Kept in locals: the byte stores below may alias any member, so the compiler would
  // otherwise reload them after every copy. Written back on the way out.
  std::uint8_t* o = out_.data();
  std::size_t dst = dst_;
  const std::uint8_t* literals = literals_.data();
  const std::size_t literalCount = literalCount_;
  for (std::uint32_t n = 0; n < h.matches; ++n) {
    if (!bits.refill()) return bad;
    std::size_t l = decodeValue(lTable[lState], lState, bits, ok);
    std::size_t m = decodeValue(mTable[mState], mState, bits, ok);
    std::size_t d = decodeValue(dTable[dState], dState, bits, ok);
    if (!ok) return bad;
    if (d != 0) distance = d;
    if (l > literalCount - literal || l + m > owed) return bad;
    // Without a sink, claim() has made room for the whole block already.
    if (sink_) {
      dst_ = dst;
      if (auto r = room(l + m); !r) return r;
      o = out_.data();
      dst = dst_;
    }
    owed -= l + m;
    // Both copies may run past their ends into the slack that room() and the literal buffer keep.
    wildCopy(o + dst, literals + literal, l);
    literal += l;
    dst += l;
    if (distance > dst || (m > 0 && distance == 0)) return bad;
    copyMatch(o + dst, distance, m);
    dst += m;
  }
  dst_ = dst;
  if (owed != 0) return bad;
  pos_ = static_cast<std::size_t>(lmdEnd - in_.data());
  return {};
}

}  // namespace

std::expected<Bytes, LzfseError> Lzfse::decompress(ByteView input, std::size_t maxOutput) {
  Decoder decoder(input, maxOutput, nullptr);
  if (auto done = decoder.run(); !done) return std::unexpected(done.error());
  return decoder.takeOutput();
}

std::expected<std::uint64_t, LzfseError> Lzfse::decompressInPieces(ByteView input, std::uint64_t maxOutput,
                                                                    const Sink& sink) {
  Decoder decoder(input, maxOutput, &sink);
  if (auto done = decoder.run(); !done) return std::unexpected(done.error());
  return decoder.produced();
}

}  // namespace tavrel
