#include "core/media/aac_eld_cookie.h"

#include <gtest/gtest.h>

#include "core/media/aac_eld_bits.h"
#include "core/media/aac_eld_test_support.h"

namespace tavrel {
namespace {

struct Field {
  std::uint32_t value;
  int bits;
};

Bytes assemble(std::initializer_list<Field> fields) {
  Bytes out;
  aac::BitWriter w(out);
  for (const Field& f : fields) w.put(f.value, f.bits);
  w.flush();
  return out;
}

TEST(AacEldCookie, StandardCookiesRoundTrip) {
  const AacEldConfig configs[] = {{48'000, 2, 480}, {48'000, 1, 480}, {44'100, 2, 480}, {48'000, 1, 512},
                                  {32'000, 2, 512}, {50'000, 1, 480}};
  for (const AacEldConfig& config : configs) {
    const Bytes cookie = makeAacEldCookie(config);
    EXPECT_EQ(parseAacEldCookie(cookie), config) << config.sampleRate << " " << int(config.channels);
  }
  // 4 bytes at a listed rate: object type 31 + 7, index 3, channels, frameLengthFlag 1, three
  // resilience flags, no SBR, no extension, epConfig 0.
  EXPECT_EQ(makeAacEldCookie({48'000, 2, 480}), (Bytes{0xF8, 0xE6, 0x50, 0x00}));
  EXPECT_EQ(makeAacEldCookie({48'000, 1, 480}), (Bytes{0xF8, 0xE6, 0x30, 0x00}));
  EXPECT_EQ(makeAacEldCookie({50'000, 1, 480}).size(), 7u);  // the 24-bit rate
}

TEST(AacEldCookie, FFmpegTakesOurCookies) {
  for (std::uint8_t channels : {1, 2}) {
    const testing::AacOracle oracle(makeAacEldCookie({48'000, channels, 480}));
    EXPECT_TRUE(oracle.opened());
    EXPECT_EQ(oracle.channels(), channels);
  }
}

TEST(AacEldCookie, ExtensionsAndEpConfigOneAreAccepted) {
  // An ELD extension of type 2 with 3 bytes, then the terminator; epConfig 1.
  const Bytes withExtension = assemble({{31, 5}, {7, 6}, {3, 4}, {2, 4}, {1, 1}, {0, 3}, {0, 1},
                                        {2, 4}, {3, 4}, {0xABCDEF, 24}, {0, 4}, {1, 2}});
  EXPECT_EQ(parseAacEldCookie(withExtension), (AacEldConfig{48'000, 2, 480}));
  // A long extension length: 15 and one more byte (16 bytes), then the terminator and epConfig.
  const Bytes longCookie = assemble({{31, 5}, {7, 6}, {3, 4}, {1, 4}, {1, 1}, {0, 3}, {0, 1}, {5, 4}, {15, 4}, {1, 8},
                                     {0, 32}, {0, 32}, {0, 32}, {0, 32}, {0, 4}, {0, 2}});
  EXPECT_EQ(parseAacEldCookie(longCookie), (AacEldConfig{48'000, 1, 480}));
}

TEST(AacEldCookie, BadCookiesAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    Bytes cookie;
    AacEldCookieError error;
  };
  const Case cases[] = {
      {"empty", {}, AacEldCookieError::empty},
      {"one byte", {0xF8}, AacEldCookieError::truncated},
      {"two bytes", {0xF8, 0xE6}, AacEldCookieError::truncated},
      {"three bytes", {0xF8, 0xE6, 0x50}, AacEldCookieError::truncated},
      {"AAC-LC", assemble({{2, 5}, {3, 4}, {2, 4}, {0, 3}}), AacEldCookieError::notEld},
      {"AAC-LD (23)", assemble({{23, 5}, {3, 4}, {2, 4}, {1, 1}, {0, 3}, {0, 2}}), AacEldCookieError::notEld},
      {"escaped type 40", assemble({{31, 5}, {8, 6}, {3, 4}, {2, 4}, {1, 1}, {0, 8}, {0, 2}}),
       AacEldCookieError::notEld},
      {"reserved rate index 13", assemble({{31, 5}, {7, 6}, {13, 4}, {2, 4}, {1, 1}, {0, 8}, {0, 2}}),
       AacEldCookieError::badSampleRate},
      {"explicit rate 0", assemble({{31, 5}, {7, 6}, {15, 4}, {0, 24}, {2, 4}, {1, 1}, {0, 8}, {0, 2}}),
       AacEldCookieError::badSampleRate},
      {"explicit rate cut short", assemble({{31, 5}, {7, 6}, {15, 4}, {0xBB, 8}}), AacEldCookieError::truncated},
      {"channel configuration 0", assemble({{31, 5}, {7, 6}, {3, 4}, {0, 4}, {1, 1}, {0, 8}, {0, 2}}),
       AacEldCookieError::unsupportedChannels},
      {"5.1", assemble({{31, 5}, {7, 6}, {3, 4}, {6, 4}, {1, 1}, {0, 8}, {0, 2}}),
       AacEldCookieError::unsupportedChannels},
      {"section resilience", assemble({{31, 5}, {7, 6}, {3, 4}, {2, 4}, {1, 1}, {4, 3}, {0, 5}, {0, 2}}),
       AacEldCookieError::resilienceFlags},
      {"spectral resilience", assemble({{31, 5}, {7, 6}, {3, 4}, {2, 4}, {1, 1}, {1, 3}, {0, 5}, {0, 2}}),
       AacEldCookieError::resilienceFlags},
      {"low-delay SBR", assemble({{31, 5}, {7, 6}, {3, 4}, {2, 4}, {1, 1}, {0, 3}, {1, 1}, {0, 16}}),
       AacEldCookieError::sbrUnsupported},
      {"extension past the end", assemble({{31, 5}, {7, 6}, {3, 4}, {2, 4}, {1, 1}, {0, 4}, {2, 4}, {9, 4}, {0, 8}}),
       AacEldCookieError::badExtension},
      {"epConfig 2", assemble({{31, 5}, {7, 6}, {3, 4}, {2, 4}, {1, 1}, {0, 4}, {0, 4}, {2, 2}}),
       AacEldCookieError::errorProtection},
      {"epConfig 3", assemble({{31, 5}, {7, 6}, {3, 4}, {2, 4}, {1, 1}, {0, 4}, {0, 4}, {3, 2}}),
       AacEldCookieError::errorProtection},
      {"a byte too many", {0xF8, 0xE6, 0x50, 0x00, 0x00}, AacEldCookieError::trailingData},
      {"padding not zero", {0xF8, 0xE6, 0x50, 0x01}, AacEldCookieError::trailingData},
      {"an esds box", {0x03, 0x19, 0x00, 0x00, 0x00, 0x04, 0x11, 0x40}, AacEldCookieError::notEld},
  };
  for (const Case& c : cases) {
    const auto parsed = parseAacEldCookie(c.cookie);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name << ": " << describe(parsed.error());
    EXPECT_FALSE(describe(parsed.error()).empty());
  }
}

}  // namespace
}  // namespace tavrel
