#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tavrel::aac {

// The fixed data of ER AAC ELD at 480 samples a frame and 48 kHz that an encoder shares with
// every decoder (the MPEG-4 audio standard): the scale-factor bands, the Huffman codebooks of the scale
// factors and the spectra, and the low-delay synthesis window.
//
// The tables were recovered from a conforming decoder (FFmpeg's), not copied from any source:
// crafted frames walked each prefix code bit by bit until the decoded value stopped depending
// on the bits that followed, and the window came from the decoder's answer to one spectral
// line at a time. aac_eld_tables_test.cpp checks every codeword and the window against that
// decoder again.

struct HuffmanCode {
  std::uint32_t code = 0;  // the codeword, right-aligned, most significant bit sent first
  std::uint8_t length = 0;
};

inline constexpr int frameLength = 480;
inline constexpr int windowLength = 4 * frameLength;
inline constexpr int bandCount = 35;
inline constexpr int maxScalefactorDifference = 60;
inline constexpr int escapeCodebook = 11;
inline constexpr int escapeFlag = 16;        // the value in codebook 11 that announces an escape
inline constexpr int maxQuantizedValue = 8191;

// Scale-factor band edges in spectral lines for 480 lines at 48 kHz (also 44.1 kHz).
inline constexpr std::array<std::uint16_t, bandCount + 1> bandOffsets{
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  64,  72,  80,
    88,  96,  108, 120, 132, 144, 156, 172, 188, 212, 240, 272, 304, 336, 368, 400, 432, 480};

// Codeword of a scale-factor difference d, -60 <= d <= 60, at index d + 60.
std::span<const HuffmanCode, 121> scalefactorCodes();

// Spectral codebooks 1 to 11. Codebooks 1-4 code four lines a codeword, 5-11 two.
// Signed books (1, 2, 5, 6) index by value + largest; unsigned ones by magnitude, sign bits
// following. Index = sum of each value times the book's base to the power of its position
// from the last: 3 for 1-4, 9 for 5-6, 8 for 7-8, 13 for 9-10, 17 for 11.
struct SpectralCodebook {
  std::span<const HuffmanCode> codes;
  int dimension = 0;   // 4 or 2
  int largest = 0;     // largest magnitude the book codes (16 = escape in book 11)
  bool isSigned = false;
  int base = 0;
};
const SpectralCodebook& spectralCodebook(int book);  // 1 ... 11

// The decoder's synthesis window for 480-sample frames, in time order over the four frames it
// spans (the encoder analyses with it reversed).
std::span<const float, windowLength> synthesisWindow480();

}  // namespace tavrel::aac
