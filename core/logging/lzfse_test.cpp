#include "core/logging/lzfse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tavrel {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds streams by hand, field by field, as the format lays them out.
struct Stream {
  Bytes b;
  Stream& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Stream& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
  Stream& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
  Stream& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
  Stream& raw(const Bytes& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Stream& text(std::string_view s) { return raw(bytesOf(s)); }
  Stream& stored(std::string_view s) { return text("bvx-").u32(static_cast<std::uint32_t>(s.size())).text(s); }
  Stream& lzvn(std::uint32_t rawBytes, const Bytes& payload) {
    return text("bvxn").u32(rawBytes).u32(static_cast<std::uint32_t>(payload.size())).raw(payload);
  }
  Stream& end() { return text("bvx$"); }
};

const Bytes kLzvnEnd = {0x06, 0, 0, 0, 0, 0, 0, 0};

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Block {
  std::size_t offset;
  std::string kind;  // "bvx2", "bvx-", ...
};

// The blocks of a well-formed stream, in order.
std::vector<Block> blocksOf(const Bytes& s) {
  std::vector<Block> blocks;
  std::size_t p = 0;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(s[at] | s[at + 1] << 8 | s[at + 2] << 16 | s[at + 3] << 24);
  };
  while (p + 4 <= s.size()) {
    std::string kind(s.begin() + static_cast<std::ptrdiff_t>(p), s.begin() + static_cast<std::ptrdiff_t>(p + 4));
    blocks.push_back({p, kind});
    if (kind == "bvx$") break;
    if (kind == "bvx-") {
      p += 8 + u32(p + 4);
    } else if (kind == "bvxn") {
      p += 12 + u32(p + 8);
    } else if (kind == "bvx1") {
      p += 772 + u32(p + 20) + u32(p + 24);
    } else if (kind == "bvx2") {
      std::uint64_t v0 = u32(p + 8) | std::uint64_t{u32(p + 12)} << 32;
      std::uint64_t v1 = u32(p + 16) | std::uint64_t{u32(p + 20)} << 32;
      p += u32(p + 24) + ((v0 >> 20) & 0xfffff) + ((v1 >> 40) & 0xfffff);
    } else {
      break;
    }
  }
  return blocks;
}

std::vector<std::string> blockKinds(const Bytes& s) {
  std::vector<std::string> kinds;
  for (const auto& b : blocksOf(s)) kinds.push_back(b.kind);
  return kinds;
}

std::size_t countOf(const std::vector<std::string>& kinds, std::string_view kind) {
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Lines like the session logs this codec carries: repetitive structure, changing numbers.
Bytes logText(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  const char* subsystems[] = {"capture", "lan", "session", "input", "audio", "files"};
  const char* events[] = {"frame sent", "keyframe requested", "client joined", "bitrate changed",
                          "packet lost", "clipboard synced", "transfer progress"};
  std::string out;
  double t = 700000000.0;
  while (out.size() < n) {
    t += (rng() % 1000) / 1000.0;
    out += "2024-05-0" + std::to_string(1 + rng() % 9) + " 12:" + std::to_string(10 + rng() % 50) + ":" +
           std::to_string(10 + rng() % 50) + "." + std::to_string(rng() % 1000) + " Tavrel[" +
           std::to_string(400 + rng() % 3) + "] <" + subsystems[rng() % 6] + "> " + events[rng() % 7] +
           " id=" + std::to_string(rng() % 100000) + " t=" + std::to_string(t) + "\n";
  }
  out.resize(n);
  return bytesOf(out);
}

// Random data with long and short repeats at all distances, so that one input crosses the
// per-block match and literal limits and uses every length and distance class.
Bytes mixed(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    if (out.size() < 16 || rng() % 3 == 0) {
      std::size_t run = 1 + rng() % 400;
      for (std::size_t i = 0; i < run; ++i)
        out.push_back(static_cast<std::uint8_t>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4));
    } else {
      std::size_t distance = 1 + rng() % std::min<std::size_t>(out.size(), rng() % 2 ? 300000 : 64);
      std::size_t length = 3 + rng() % (rng() % 8 == 0 ? 5000 : 40);
      for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
    }
  }
  out.resize(n);
  return out;
}

TEST(Lzfse, RoundTripsEveryInputWithEveryMethod) {
  struct Input {
    std::string name;
    Bytes data;
  };
  const std::vector<Input> inputs = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"short text", bytesOf("hello hello hello, world")},
      {"just under the LZVN threshold", logText(4095)},
      {"log text 1 MiB", logText(1 << 20)},
      {"zeros 1 MiB", Bytes(1 << 20, 0)},
      {"random 1 MiB", randomBytes(1 << 20, 1)},
      {"mixed 1 MiB", mixed(1 << 20, 2)},
      {"short period", [] {
         Bytes b;
         for (int i = 0; i < 100000; ++i) b.push_back(static_cast<std::uint8_t>("xyz"[i % 3]));
         return b;
       }()},
  };
  for (const auto& input : inputs) {
    for (auto method : {LzfseMethod::automatic, LzfseMethod::lzvn, LzfseMethod::fse, LzfseMethod::uncompressed}) {
      SCOPED_TRACE(input.name + " method " + std::to_string(static_cast<int>(method)));
      Bytes packed = Lzfse::compress(input.data, method);
      auto kinds = blockKinds(packed);
      ASSERT_FALSE(kinds.empty());
      EXPECT_EQ(kinds.back(), "bvx$");
      auto unpacked = Lzfse::decompress(packed, input.data.size());
      ASSERT_TRUE(unpacked.has_value()) << describe(unpacked.error());
      EXPECT_EQ(*unpacked, input.data);
      // Never much more than the stored form: a block header per 1000 bytes at worst.
      EXPECT_LE(packed.size(), input.data.size() + input.data.size() / 1000 + 12);
    }
  }
}

TEST(Lzfse, PicksBlockKindsAndCompresses) {
  // Empty input is the end-of-stream block alone.
  EXPECT_EQ(Lzfse::compress({}), bytesOf("bvx$"));

  Bytes log = logText(1 << 20);
  Bytes fse = Lzfse::compress(log);
  auto kinds = blockKinds(fse);
  EXPECT_GT(countOf(kinds, "bvx2"), 1u) << "1 MiB of log text spans several v2 blocks";
  EXPECT_EQ(countOf(kinds, "bvx-"), 0u);
  EXPECT_LT(fse.size(), log.size() / 3) << fse.size();

  Bytes lzvn = Lzfse::compress(log, LzfseMethod::lzvn);
  kinds = blockKinds(lzvn);
  EXPECT_GT(countOf(kinds, "bvxn"), 1u);
  EXPECT_LT(lzvn.size(), log.size() / 2) << lzvn.size();
  EXPECT_LT(fse.size(), lzvn.size());

  EXPECT_EQ(blockKinds(Lzfse::compress(logText(1000)))[0], "bvxn") << "small inputs use LZVN";
  EXPECT_LT(Lzfse::compress(Bytes(1 << 20, 0)).size(), 2000u);
  // Incompressible data is stored rather than expanded by coding.
  kinds = blockKinds(Lzfse::compress(randomBytes(200000, 3)));
  EXPECT_EQ(countOf(kinds, "bvx2"), 0u);
  EXPECT_GT(countOf(kinds, "bvx-"), 0u);
}

TEST(Lzfse, DecodesHandBuiltStoredAndLzvnBlocks) {
  Bytes lzvnPayload = {
      0xe3, 'a', 'b', 'c',                 // 3 literals
      0x48, 0x03, 'd',                     // 1 literal, match 4 at distance 3
      0x86, 'x', 'y',                      // 2 literals, match 3 at the previous distance
      0xf5,                                // match 5 at the previous distance
      0x0e,                                // no operation
      0xe0, 0x04,                          // 20 literals follow
  };
  lzvnPayload = lzvnPayload + bytesOf("0123456789ABCDEFGHIJ") +
                Bytes{
                    0xa4, 0x51, 0x00,  // match 20 at distance 20 (medium form)
                    0xf0, 0x02,        // match 18 at the previous distance
                    0x16,              // no operation
                    0x17, 0x4c, 0x00,  // match 5 at distance 76 (large form)
                } +
                kLzvnEnd;
  const std::string lzvnText =
      "abcdbcdbxybxybxybx0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ0123456789ABCDEFGHabcdb";

  struct Case {
    std::string name;
    Bytes stream;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"end of stream only", Stream().end().b, ""},
      {"stored", Stream().stored("hello").end().b, "hello"},
      {"empty stored block", Stream().stored("").stored("x").end().b, "x"},
      {"every LZVN opcode", Stream().lzvn(81, lzvnPayload).end().b, lzvnText},
      {"LZVN match into the previous block",
       Stream().stored("abcd").lzvn(8, Bytes{0x28, 0x04} + kLzvnEnd).end().b, "abcdabcdabcd"},
      {"empty LZVN block", Stream().lzvn(0, kLzvnEnd).stored("z").end().b, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Lzfse::decompress(c.stream, c.want.size());
    ASSERT_TRUE(out.has_value()) << describe(out.error());
    EXPECT_EQ(*out, bytesOf(c.want));
  }
}

// A frequency in a v2 header: 0-1 in 2 bits, 2-3 in 3, 4-7 in 5, 8-23 in 8, else 14,
// read from the least significant bit.
void packFreq(std::uint32_t v, std::uint64_t& accum, int& count, Bytes& out) {
  std::uint32_t code;
  int length;
  if (v < 2) code = v << 1, length = 2;
  else if (v < 4) code = (v - 2) << 2 | 1, length = 3;
  else if (v < 8) code = (v - 4) << 3 | 3, length = 5;
  else if (v < 24) code = (v - 8) << 4 | 7, length = 8;
  else code = (v - 24) << 4 | 15, length = 14;
  accum |= std::uint64_t{code} << count;
  count += length;
  while (count >= 8) {
    out.push_back(static_cast<std::uint8_t>(accum));
    accum >>= 8;
    count -= 8;
  }
}

// One FSE block whose tables make every value but M fixed: L is always 2, D always 2, M is
// 16 plus 3 extra bits, and the literals 'a' and 'b' share the literal states evenly, so
// each literal state reads one bit. With four literal states 0, 512, 0, 0 the literals are
// "abaa"; the 3 bits 010 of the match stream make M = 18. Result: "ab" then 18 bytes at
// distance 2.
struct FseBlockSpec {
  std::vector<std::uint16_t> freq = std::vector<std::uint16_t>(360, 0);
  std::uint32_t rawBytes = 20, literals = 4, matches = 1;
  std::uint16_t literalState[4] = {0, 512, 0, 0};
  int literalBits = -4, lmdBits = -5;
  std::uint16_t lState = 0, mState = 0, dState = 0;
  Bytes literalPayload = {0x00};
  Bytes lmdPayload = {0x02};

  FseBlockSpec() {
    freq[2] = 64;                 // L = 2
    freq[20 + 16] = 64;           // M = 16 + 3 extra bits
    freq[40 + 2] = 256;           // D = 2
    freq[104 + 'a'] = 512;
    freq[104 + 'b'] = 512;
  }

  Bytes v2() const {
    Bytes freqBytes;
    std::uint64_t accum = 0;
    int count = 0;
    for (auto f : freq) packFreq(f, accum, count, freqBytes);
    if (count > 0) freqBytes.push_back(static_cast<std::uint8_t>(accum));
    Stream s;
    s.text("bvx2").u32(rawBytes);
    s.u64(literals | std::uint64_t{literalPayload.size()} << 20 | std::uint64_t{matches} << 40 |
          std::uint64_t(literalBits + 7) << 60);
    s.u64(literalState[0] | std::uint64_t{literalState[1]} << 10 | std::uint64_t{literalState[2]} << 20 |
          std::uint64_t{literalState[3]} << 30 | std::uint64_t{lmdPayload.size()} << 40 |
          std::uint64_t(lmdBits + 7) << 60);
    s.u64((32 + freqBytes.size()) | std::uint64_t{lState} << 32 | std::uint64_t{mState} << 42 |
          std::uint64_t{dState} << 52);
    return s.raw(freqBytes).raw(literalPayload).raw(lmdPayload).b;
  }

  Bytes v1() const {
    Stream s;
    s.text("bvx1").u32(rawBytes).u32(static_cast<std::uint32_t>(literalPayload.size() + lmdPayload.size()));
    s.u32(literals).u32(matches).u32(static_cast<std::uint32_t>(literalPayload.size()));
    s.u32(static_cast<std::uint32_t>(lmdPayload.size())).u32(static_cast<std::uint32_t>(literalBits));
    for (auto st : literalState) s.u16(st);
    s.u32(static_cast<std::uint32_t>(lmdBits)).u16(lState).u16(mState).u16(dState);
    for (auto f : freq) s.u16(f);
    s.u16(0);  // padding to the record's 4-byte alignment: 772 bytes in all
    return s.raw(literalPayload).raw(lmdPayload).b;
  }
};

TEST(Lzfse, DecodesHandBuiltFseBlocks) {
  const std::string twenty = "abababababababababab";
  FseBlockSpec spec;
  ASSERT_EQ(spec.v1().size(), 772u + 2u);

  struct Case {
    std::string name;
    Bytes stream;
    std::string want;
  };
  // The same match stream with its last state changes, and a block whose frequency list
  // is left out (every table empty, nothing coded).
  FseBlockSpec longer;
  longer.lmdPayload = {0x07};  // extra bits 111: M = 23
  longer.rawBytes = 25;
  Bytes noTables = Stream().text("bvx2").u32(0).u64(7ull << 60).u64(7ull << 60).u64(32).b;
  const std::vector<Case> cases = {
      {"v2", Stream().raw(spec.v2()).end().b, twenty},
      {"v1", Stream().raw(spec.v1()).end().b, twenty},
      {"v2 with other extra bits", Stream().raw(longer.v2()).end().b, twenty + "ababa"},
      {"v2 then an LZVN match into it",
       Stream().raw(spec.v2()).lzvn(4, Bytes{0x08, 0x14} + kLzvnEnd).end().b, twenty + "abab"},
      {"v2 after a stored block", Stream().stored("0123").raw(spec.v2()).end().b, "0123" + twenty},
      {"v2 without tables", Stream().raw(noTables).stored("k").end().b, "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Lzfse::decompress(c.stream, 1000);
    ASSERT_TRUE(out.has_value()) << describe(out.error());
    EXPECT_EQ(std::string(out->begin(), out->end()), c.want);
  }
}

TEST(Lzfse, RejectsMalformedStreams) {
  auto withSpec = [](auto change) {
    FseBlockSpec s;
    change(s);
    return Stream().raw(s.v2()).end().b;
  };
  Bytes good = Stream().stored("hello").end().b;
  struct Case {
    std::string name;
    Bytes stream;
    LzfseError want;
  };
  const std::vector<Case> cases = {
      {"empty input", {}, LzfseError::truncated},
      {"no end-of-stream block", Stream().stored("hello").b, LzfseError::truncated},
      {"stored block longer than the input", Stream().text("bvx-").u32(6).text("hello").b, LzfseError::truncated},
      {"cut inside a magic", bytesOf("bvx"), LzfseError::truncated},
      {"unknown block", Stream().text("bvx3").u32(0).end().b, LzfseError::badMagic},
      {"garbage", bytesOf("not an lzfse stream at all"), LzfseError::badMagic},
      {"bytes after the end", Stream().stored("hello").end().text("x").b, LzfseError::trailingData},
      {"a second stream after the end", good + good, LzfseError::trailingData},
      {"LZVN undefined opcode", Stream().lzvn(0, Bytes{0x1e} + kLzvnEnd).end().b, LzfseError::corrupt},
      {"LZVN distance before the output", Stream().lzvn(4, Bytes{0x08, 0x05} + kLzvnEnd).end().b, LzfseError::corrupt},
      {"LZVN previous distance at block start",
       Stream().stored("abcd").lzvn(4, Bytes{0xf4} + kLzvnEnd).end().b, LzfseError::corrupt},
      {"LZVN without its end opcode", Stream().lzvn(1, Bytes{0xe1, 'a'}).end().b, LzfseError::corrupt},
      {"LZVN bytes after its end opcode", Stream().lzvn(0, kLzvnEnd + Bytes{0}).end().b, LzfseError::corrupt},
      {"LZVN fewer bytes than declared", Stream().lzvn(2, Bytes{0xe1, 'a'} + kLzvnEnd).end().b, LzfseError::corrupt},
      {"LZVN more bytes than declared", Stream().lzvn(1, Bytes{0xe2, 'a', 'b'} + kLzvnEnd).end().b,
       LzfseError::corrupt},
      {"LZVN literals past the payload", Stream().lzvn(15, Bytes{0xef, 'a'}).end().b, LzfseError::corrupt},
      {"LZVN payload past the input", Stream().text("bvxn").u32(1).u32(100).u8(0xe1).u8('a').b, LzfseError::truncated},
      {"FSE state outside its table", withSpec([](auto& s) { s.lState = 64; }), LzfseError::corrupt},
      {"v1 literal state outside its table",
       [] {
         FseBlockSpec s;
         s.literalState[3] = 1024;
         return Stream().raw(s.v1()).end().b;
       }(),
       LzfseError::corrupt},
      {"FSE frequencies above the state count", withSpec([](auto& s) { s.freq[3] = 1; }), LzfseError::corrupt},
      {"FSE state owned by no symbol", withSpec([](auto& s) { s.freq[2] = 32, s.lState = 40; }), LzfseError::corrupt},
      {"FSE more literals taken than coded", withSpec([](auto& s) { s.freq[2] = 0, s.freq[5] = 64; }),
       LzfseError::corrupt},
      {"FSE declared size not produced", withSpec([](auto& s) { s.rawBytes = 21; }), LzfseError::corrupt},
      {"FSE output past the declared size", withSpec([](auto& s) { s.rawBytes = 19; }), LzfseError::corrupt},
      {"FSE too many matches", withSpec([](auto& s) { s.matches = 10001; }), LzfseError::corrupt},
      {"FSE unused bits not zero", withSpec([](auto& s) { s.lmdPayload = {0x82}; }), LzfseError::corrupt},
      {"FSE distance before the output", withSpec([](auto& s) { s.freq[42] = 0, s.freq[40 + 3] = 256; }),
       LzfseError::corrupt},
      {"FSE payload past the input",
       [] {
         Bytes b = FseBlockSpec().v2();
         b.pop_back();
         return b;
       }(),
       LzfseError::truncated},
      {"v2 header size too small",
       [] {
         Bytes b = FseBlockSpec().v2();
         b[24] = 31;
         return b + bytesOf("bvx$");
       }(),
       LzfseError::corrupt},
      {"v2 header that claims no bytes at all",
       Stream().text("bvx2").u32(0).raw(Bytes(24, 0)).end().b,
       LzfseError::corrupt},
      {"v2 frequency list shorter than its header",
       [] {
         Bytes b = FseBlockSpec().v2();
         b[24] = static_cast<std::uint8_t>(b[24] + 1);
         return b + bytesOf("bvx$");
       }(),
       LzfseError::corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Lzfse::decompress(c.stream, 1 << 20);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.want) << describe(out.error());
  }
}

TEST(Lzfse, HonoursTheOutputLimitBeforeAllocating) {
  Bytes data = logText(100000);
  for (auto method : {LzfseMethod::lzvn, LzfseMethod::fse, LzfseMethod::uncompressed}) {
    Bytes packed = Lzfse::compress(data, method);
    EXPECT_TRUE(Lzfse::decompress(packed, data.size()).has_value());
    auto over = Lzfse::decompress(packed, data.size() - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), LzfseError::outputLimit);
  }
  // Claims of 4 GiB from a few bytes are refused at once, not allocated: beyond the limit,
  // or beyond what the payload could ever produce.
  struct Case {
    Bytes stream;
    std::size_t limit;
    LzfseError want;
  };
  const std::vector<Case> cases = {
      {Stream().lzvn(0xffffffff, kLzvnEnd).end().b, 1 << 20, LzfseError::outputLimit},
      {Stream().lzvn(0xffffffff, kLzvnEnd).end().b, SIZE_MAX, LzfseError::corrupt},
      {[] {
         FseBlockSpec s;
         s.rawBytes = 0xffffffff;
         return Stream().raw(s.v2()).end().b;
       }(),
       SIZE_MAX, LzfseError::corrupt},
      {Stream().text("bvx-").u32(0xffffffff).text("abc").b, SIZE_MAX, LzfseError::truncated},
  };
  for (const auto& c : cases) {
    auto out = Lzfse::decompress(c.stream, c.limit);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.want);
  }
}

// Damage anywhere must end in an error or in some output within the limit, never in a
// crash or an access outside the buffers (the sanitizers watch). A cut stream, and damage
// to a block's kind or declared size, always fail. (Damage inside coded literals can decode
// to other bytes: the format carries no checksum, the session-log digest catches that.)
TEST(Lzfse, SurvivesEveryTruncationAndByteDamage) {
  FseBlockSpec spec;
  struct Case {
    std::string name;
    Bytes stream;
    std::size_t size;
  };
  Bytes text = logText(30000, 11);
  Bytes small = logText(3000, 12);
  const std::vector<Case> cases = {
      {"v2 blocks", Lzfse::compress(text, LzfseMethod::fse), text.size()},
      {"v2 blocks over mixed data", Lzfse::compress(mixed(60000, 4), LzfseMethod::fse), 60000},
      {"LZVN block", Lzfse::compress(small, LzfseMethod::lzvn), small.size()},
      {"hand-built v1", Stream().raw(spec.v1()).end().b, 20},
      {"stored", Lzfse::compress(small, LzfseMethod::uncompressed), small.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Lzfse::decompress(c.stream, c.size).has_value());
    for (std::size_t cut = 0; cut < c.stream.size(); ++cut) {
      auto out = Lzfse::decompress(ByteView(c.stream).first(cut), c.size);
      ASSERT_FALSE(out.has_value()) << "cut at " << cut;
    }
    auto damage = [&](std::size_t at, std::uint8_t flip) {
      Bytes damaged = c.stream;
      damaged[at] ^= flip;
      return Lzfse::decompress(damaged, c.size);
    };
    const std::size_t stride = std::max<std::size_t>(1, c.stream.size() / 1000);
    for (std::size_t at = 0; at < c.stream.size(); at += stride) {
      for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
        auto out = damage(at, flip);
        if (out) {
          EXPECT_LE(out->size(), c.size);
        }
      }
    }
    auto blocks = blocksOf(c.stream);
    ASSERT_EQ(blocks.back().kind, "bvx$");
    for (const auto& b : blocks) {
      for (std::size_t at = b.offset; at < std::min(b.offset + 8, c.stream.size()); ++at) {
        for (std::uint8_t flip : {0x01, 0x80, 0xff})
          EXPECT_FALSE(damage(at, flip).has_value()) << b.kind << " at " << at;
      }
    }
  }
}

// Decoding in pieces: the output and every error are those of the whole decode, whatever the
// pieces' boundaries cut through (matches reaching back across them included).
struct Pieces {
  Bytes joined;
  std::size_t count = 0;
  std::size_t largest = 0;
};

std::expected<Pieces, LzfseError> inPieces(ByteView stream, std::uint64_t limit) {
  Pieces pieces;
  auto total = Lzfse::decompressInPieces(stream, limit, [&](ByteView piece) {
    pieces.joined.insert(pieces.joined.end(), piece.begin(), piece.end());
    ++pieces.count;
    pieces.largest = std::max(pieces.largest, piece.size());
    return true;
  });
  if (!total) return std::unexpected(total.error());
  EXPECT_EQ(*total, pieces.joined.size());
  return pieces;
}

TEST(Lzfse, DecodesInPiecesExactlyAsAWhole) {
  struct Input {
    std::string name;
    Bytes data;
    LzfseMethod method;
  };
  const std::vector<Input> inputs = {
      {"empty", {}, LzfseMethod::automatic},
      {"log text 1.5 MiB", logText(3 << 19, 21), LzfseMethod::fse},
      {"mixed, far matches", mixed(1 << 20, 22), LzfseMethod::fse},
      {"mixed as LZVN", mixed(600000, 23), LzfseMethod::lzvn},
      {"random, stored", randomBytes(700000, 24), LzfseMethod::uncompressed},
      {"zeros 8 MiB", Bytes(8 << 20, 0), LzfseMethod::automatic},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    const Bytes packed = Lzfse::compress(input.data, input.method);
    auto pieces = inPieces(packed, input.data.size());
    ASSERT_TRUE(pieces.has_value()) << describe(pieces.error());
    EXPECT_TRUE(pieces->joined == input.data);
    EXPECT_LE(pieces->largest, Lzfse::kPieceSize);
    EXPECT_GE(pieces->count, input.data.size() / Lzfse::kPieceSize);
    auto over = inPieces(packed, input.data.size() == 0 ? 0 : input.data.size() - 1);
    if (input.data.empty()) continue;
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), LzfseError::outputLimit);
  }

  // The same errors as the whole decode for every cut and for damage throughout.
  const Bytes text = mixed(150000, 25);
  for (const Bytes& stream : {Lzfse::compress(text, LzfseMethod::fse), Lzfse::compress(text, LzfseMethod::lzvn)}) {
    auto sameAsWhole = [&](ByteView s) {
      auto whole = Lzfse::decompress(s, text.size());
      auto pieces = inPieces(s, text.size());
      ASSERT_EQ(whole.has_value(), pieces.has_value());
      if (whole) {
        EXPECT_TRUE(*whole == pieces->joined);
      } else {
        EXPECT_EQ(whole.error(), pieces.error());
      }
    };
    const std::size_t stride = stream.size() / 300 + 1;
    for (std::size_t cut = 0; cut < stream.size(); cut += stride) sameAsWhole(ByteView(stream).first(cut));
    for (std::size_t at = 0; at < stream.size(); at += stride) {
      Bytes damaged = stream;
      damaged[at] ^= 0x5a;
      sameAsWhole(damaged);
    }
  }
}

TEST(Lzfse, ASinkThatSaysStopEndsTheDecoding) {
  const Bytes data = logText(1 << 20, 26);
  const Bytes packed = Lzfse::compress(data);
  std::size_t calls = 0;
  auto out = Lzfse::decompressInPieces(packed, data.size(), [&](ByteView) { return ++calls < 3; });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), LzfseError::stopped);
  EXPECT_EQ(calls, 3u);
}

}  // namespace
}  // namespace tavrel
