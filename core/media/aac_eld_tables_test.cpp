#include "core/media/aac_eld_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "core/media/aac_eld_bits.h"
#include "core/media/aac_eld_cookie.h"
#include "core/media/aac_eld_test_support.h"
#include "core/media/aac_eld_analysis.h"

namespace tavrel {
namespace {

using namespace aac;

constexpr int baseGain = 100;  // a quantised 1 at scale factor 100 decodes to spectral value 1

// The spectral values a mono frame stands for, recovered from FFmpeg's decoding of it (the
// frame, then silence) by our analysis, which inverts the decoder's synthesis exactly.
std::array<float, frameLength> decodedSpectrum(const Bytes& frame) {
  testing::AacOracle oracle(makeAacEldCookie({48'000, 1, 480}));
  EXPECT_TRUE(oracle.decode(frame));
  EXPECT_TRUE(oracle.decode(Bytes{static_cast<std::uint8_t>(baseGain), 0x00}));  // no bands
  EXPECT_EQ(oracle.errors(), 0);
  std::array<float, windowLength> history{};
  const auto& out = oracle.samples().at(0);
  EXPECT_EQ(out.size(), 960u);
  // The analysis that ends 720 samples into the decoded stream gives this frame's lines back.
  for (int u = 0; u < 720; ++u) history[static_cast<std::size_t>(1200 + u)] = out[static_cast<std::size_t>(u)];
  AacEldAnalysis analysis;
  std::array<float, frameLength> spectrum{};
  analysis.analyse(history, spectrum);
  return spectrum;
}

// A mono frame with every band in `book` at the scale factors `scalefactors` (band 0 first).
void frameHeader(BitWriter& w, int book, std::span<const int> scalefactors) {
  w.put(static_cast<std::uint32_t>(scalefactors[0]), 8);  // global_gain
  w.put(bandCount, 6);                                    // max_sfb
  w.put(static_cast<std::uint32_t>(book), 4);
  w.put(31, 5);
  w.put(bandCount - 31, 5);
  int last = scalefactors[0];
  for (int sf : scalefactors) {
    const HuffmanCode& code = scalefactorCodes()[static_cast<std::size_t>(sf - last + maxScalefactorDifference)];
    w.put(code.code, code.length);
    last = sf;
  }
  w.put(0, 1);  // tns_data_present
}

double dequantised(int q) { return (q < 0 ? -1.0 : 1.0) * std::pow(std::abs(q), 4.0 / 3.0); }

// Every codeword of every spectral book, through the decoder: the lines it gives are the
// values its index stands for.
TEST(AacEldTables, EverySpectralCodewordDecodesToItsValues) {
  const std::vector<int> flat(bandCount, baseGain);
  for (int bookNumber = 1; bookNumber <= 11; ++bookNumber) {
    const SpectralCodebook& book = spectralCodebook(bookNumber);
    const int perFrame = frameLength / book.dimension;
    const int count = static_cast<int>(book.codes.size());
    for (int first = 0; first < count; first += perFrame) {
      SCOPED_TRACE(::testing::Message() << "book " << bookNumber << " from index " << first);
      Bytes frame;
      std::vector<int> expected(frameLength, 0);
      {
        BitWriter w(frame);
        frameHeader(w, bookNumber, flat);
        for (int slot = 0; slot < perFrame; ++slot) {
          // Slots past the book's end repeat its codewords from the start.
          const int index = (first + slot) % count;
          w.put(book.codes[static_cast<std::size_t>(index)].code, book.codes[static_cast<std::size_t>(index)].length);
          int rest = index;
          std::array<int, 4> values{};
          for (int j = book.dimension - 1; j >= 0; --j) {
            values[static_cast<std::size_t>(j)] = rest % book.base - (book.isSigned ? book.largest : 0);
            rest /= book.base;
          }
          if (!book.isSigned) {
            for (int j = 0; j < book.dimension; ++j) {
              if (values[static_cast<std::size_t>(j)] != 0) w.put(0, 1);  // positive
            }
            for (int j = 0; j < book.dimension; ++j) {
              if (values[static_cast<std::size_t>(j)] == escapeFlag) w.put(0, 5);  // escape for 16
            }
          }
          for (int j = 0; j < book.dimension; ++j) expected[static_cast<std::size_t>(slot * book.dimension + j)] = values[static_cast<std::size_t>(j)];
        }
      }
      const auto spectrum = decodedSpectrum(frame);
      int wrong = 0;
      for (int k = 0; k < frameLength; ++k) {
        const double want = dequantised(expected[static_cast<std::size_t>(k)]);
        if (std::abs(spectrum[static_cast<std::size_t>(k)] - want) > 0.01 * std::max(1.0, std::abs(want))) ++wrong;
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// Every scale-factor difference, through the decoder: each band's line comes back 2^(d/4)
// times its neighbour's.
TEST(AacEldTables, EveryScalefactorCodewordDecodesToItsDifference) {
  std::vector<int> differences{0};
  for (int d = 1; d <= maxScalefactorDifference; ++d) {
    differences.push_back(d);
    differences.push_back(-d);
  }
  for (std::size_t first = 0; first < differences.size(); first += bandCount) {
    std::vector<int> scalefactors;
    int sf = baseGain;
    for (std::size_t i = first; i < first + bandCount; ++i) {
      sf += i < differences.size() ? differences[i] : 0;
      scalefactors.push_back(sf);
    }
    ASSERT_GE(*std::ranges::min_element(scalefactors), 0);
    ASSERT_LE(*std::ranges::max_element(scalefactors), 255);
    Bytes frame;
    {
      BitWriter w(frame);
      // global_gain is the first band's scale factor less its coded difference.
      std::vector<int> coded = scalefactors;
      const int global = scalefactors[0] - differences[first];
      w.put(static_cast<std::uint32_t>(global), 8);
      w.put(bandCount, 6);
      w.put(1, 4);
      w.put(31, 5);
      w.put(bandCount - 31, 5);
      int last = global;
      for (int s : coded) {
        const HuffmanCode& code = scalefactorCodes()[static_cast<std::size_t>(s - last + maxScalefactorDifference)];
        w.put(code.code, code.length);
        last = s;
      }
      w.put(0, 1);
      const SpectralCodebook& one = spectralCodebook(1);
      const int unitIndex = 2 * 27 + 1 * 9 + 1 * 3 + 1;  // (1, 0, 0, 0)
      const int zeroIndex = 1 * 27 + 1 * 9 + 1 * 3 + 1;  // (0, 0, 0, 0)
      for (int b = 0; b < bandCount; ++b) {
        for (int k = bandOffsets[static_cast<std::size_t>(b)]; k < bandOffsets[static_cast<std::size_t>(b) + 1]; k += 4) {
          const auto& code = one.codes[static_cast<std::size_t>(k == bandOffsets[static_cast<std::size_t>(b)] ? unitIndex : zeroIndex)];
          w.put(code.code, code.length);
        }
      }
    }
    const auto spectrum = decodedSpectrum(frame);
    for (int b = 0; b < bandCount; ++b) {
      const double want = std::exp2((scalefactors[static_cast<std::size_t>(b)] - baseGain) / 4.0);
      EXPECT_NEAR(spectrum[bandOffsets[static_cast<std::size_t>(b)]] / want, 1.0, 0.01) << "band " << b << " sf " << scalefactors[static_cast<std::size_t>(b)];
    }
  }
}

TEST(AacEldTables, CodesArePrefixFreeAndComplete) {
  const auto check = [](std::span<const HuffmanCode> codes) {
    double kraft = 0;
    for (const HuffmanCode& c : codes) {
      ASSERT_GT(c.length, 0);
      ASSERT_LT(c.code, 1u << c.length);
      kraft += std::exp2(-c.length);
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
      for (std::size_t j = 0; j < codes.size(); ++j) {
        if (i == j || codes[i].length > codes[j].length) continue;
        ASSERT_NE(codes[j].code >> (codes[j].length - codes[i].length), codes[i].code) << i << " prefixes " << j;
      }
    }
  };
  check(scalefactorCodes());
  const std::size_t sizes[] = {81, 81, 81, 81, 81, 81, 64, 64, 169, 169, 289};
  for (int book = 1; book <= 11; ++book) {
    SCOPED_TRACE(book);
    EXPECT_EQ(spectralCodebook(book).codes.size(), sizes[book - 1]);
    check(spectralCodebook(book).codes);
  }
  EXPECT_EQ(bandOffsets.back(), frameLength);
}

}  // namespace
}  // namespace tavrel
