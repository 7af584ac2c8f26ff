#include "core/media/aac_eld_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/aac_eld_bits.h"
#include "core/media/aac_eld_cookie.h"
#include "core/media/aac_eld_tables.h"
#include "core/media/aac_eld_analysis.h"

namespace tavrel {
namespace {

using namespace aac;

constexpr std::array<std::uint32_t, 6> monoRates{24'000, 32'000, 48'000, 64'000, 96'000, 128'000};
constexpr std::array<std::uint32_t, 8> stereoRates{32'000, 48'000, 64'000, 96'000, 128'000, 160'000, 192'000, 256'000};

constexpr float roundingOffset = 0.4054f;
constexpr int bookCount = 12;            // 0 (all zero) ... 11
constexpr int impossible = std::numeric_limits<int>::max() / 4;
constexpr int sectionHeaderBits = 4 + 5;
constexpr int maxChannelFrameBits = 6144;

// Largest magnitude each codebook takes; the pairs 1-2, 3-4, ... share one.
constexpr std::array<int, bookCount> bookLargest{0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, maxQuantizedValue};

int smallestBook(int peak) {
  if (peak == 0) return 0;
  if (peak <= 1) return 1;
  if (peak <= 2) return 3;
  if (peak <= 4) return 5;
  if (peak <= 7) return 7;
  if (peak <= 12) return 9;
  return 11;
}

int escapeBits(int magnitude) {
  // N ones, a zero and N + 4 bits, for 2^(N+4) <= magnitude < 2^(N+5).
  const int n = std::bit_width(static_cast<unsigned>(magnitude)) - 1 - 4;
  return 2 * n + 5;
}

int codeIndex(const SpectralCodebook& book, const int* q) {
  int index = 0;
  for (int i = 0; i < book.dimension; ++i) {
    const int value = book.isSigned ? q[i] + book.largest : std::min(std::abs(q[i]), book.largest);
    index = index * book.base + value;
  }
  return index;
}

// Codeword lengths by index, one table a book, for counting.
struct LengthTables {
  std::array<std::array<std::uint8_t, 289>, bookCount> lengths{};
  LengthTables() {
    for (int book = 1; book < bookCount; ++book) {
      const auto codes = spectralCodebook(book).codes;
      for (std::size_t i = 0; i < codes.size(); ++i) lengths[static_cast<std::size_t>(book)][i] = codes[i].length;
    }
  }
};
const LengthTables& lengthTables() {
  static const LengthTables tables;
  return tables;
}

template <int Book>
int linesBitsOf(const int* q, int count) {
  constexpr bool isSigned = Book == 1 || Book == 2 || Book == 5 || Book == 6;
  constexpr int dimension = Book <= 4 ? 4 : 2;
  constexpr int largest = bookLargest[Book] > escapeFlag ? escapeFlag : bookLargest[Book];
  constexpr int base = Book <= 4 ? 3 : (Book <= 6 ? 9 : (Book <= 8 ? 8 : (Book <= 10 ? 13 : 17)));
  const std::uint8_t* lengths = lengthTables().lengths[Book].data();
  int bits = 0;
  for (int i = 0; i < count; i += dimension) {
    int index = 0;
    for (int j = 0; j < dimension; ++j) {
      const int magnitude = std::abs(q[i + j]);
      if constexpr (isSigned) {
        index = index * base + q[i + j] + largest;
      } else {
        index = index * base + std::min(magnitude, largest);
        bits += magnitude != 0;
        if constexpr (Book == escapeCodebook) {
          if (magnitude >= escapeFlag) bits += escapeBits(magnitude);
        }
      }
    }
    bits += lengths[index];
  }
  return bits;
}

// Bits of lines q[0 .. count) in `book`, which must take their magnitudes.
int linesBits(int book, const int* q, int count) {
  switch (book) {
    case 1: return linesBitsOf<1>(q, count);
    case 2: return linesBitsOf<2>(q, count);
    case 3: return linesBitsOf<3>(q, count);
    case 4: return linesBitsOf<4>(q, count);
    case 5: return linesBitsOf<5>(q, count);
    case 6: return linesBitsOf<6>(q, count);
    case 7: return linesBitsOf<7>(q, count);
    case 8: return linesBitsOf<8>(q, count);
    case 9: return linesBitsOf<9>(q, count);
    case 10: return linesBitsOf<10>(q, count);
    default: return linesBitsOf<11>(q, count);
  }
}

void writeLines(BitWriter& w, int bookNumber, const int* q, int count) {
  const SpectralCodebook& book = spectralCodebook(bookNumber);
  for (int i = 0; i < count; i += book.dimension) {
    const HuffmanCode& code = book.codes[static_cast<std::size_t>(codeIndex(book, q + i))];
    w.put(code.code, code.length);
    if (book.isSigned) continue;
    for (int j = 0; j < book.dimension; ++j) {
      if (q[i + j] != 0) w.put(q[i + j] < 0 ? 1 : 0, 1);
    }
    if (bookNumber != escapeCodebook) continue;
    for (int j = 0; j < book.dimension; ++j) {
      const int magnitude = std::abs(q[i + j]);
      if (magnitude < escapeFlag) continue;
      const int n = std::bit_width(static_cast<unsigned>(magnitude)) - 1 - 4;
      w.put((1u << n) - 1u, n);  // n ones
      w.put(0, 1);
      w.put(static_cast<std::uint32_t>(magnitude) - (1u << (n + 4)), n + 4);
    }
  }
}

struct Section {
  int book = 0;
  int length = 0;  // bands
};

int sectionLengthBits(int length) { return 5 * (length / 31 + 1); }

// One channel's frame: its spectrum and, for the scale factor under trial, its quantised
// lines, codebooks and sections.
struct ChannelFrame {
  std::array<float, frameLength> spectrum{};
  std::array<float, frameLength> magnitude34{};  // |spectrum|^(3/4)
  float largestMagnitude34 = 0;
  std::array<int, frameLength> q{};
  std::array<int, bandCount> peak{};
  std::array<int, bandCount> offset{};  // each band's scale factor less the frame's (mid/side: -2)
  std::array<int, bandCount> scalefactor{};
  int maxBand = 0;  // max_sfb
  std::vector<Section> sections;
  int bits = 0;     // the individual channel stream, for the scale factor under trial

  void analyse(AacEldAnalysis& analysis, std::span<const float, windowLength> history) {
    analysis.analyse(history, spectrum);
    offset.fill(0);
  }

  // After the spectrum is final (mid/side applied): cuts it above `cutoffLine` and takes the
  // magnitudes the quantiser works on.
  void prepare(int cutoffLine) {
    largestMagnitude34 = 0;
    for (int k = 0; k < frameLength; ++k) {
      if (k >= cutoffLine) spectrum[k] = 0;
      const float a = std::abs(spectrum[k]);
      magnitude34[k] = std::sqrt(a * std::sqrt(a));
      largestMagnitude34 = std::max(largestMagnitude34, magnitude34[k]);
    }
  }

  // Quantises every band at the frame's `global` scale factor plus the band's offset; answers
  // the bands needed (max_sfb).
  int quantise(int global) {
    int needed = 0;
    for (int b = 0; b < bandCount; ++b) {
      scalefactor[b] = std::clamp(global + offset[b], 0, 255);
      const float step34 = std::exp2(-static_cast<float>(scalefactor[b] - 100) * (3.0f / 16.0f));
      for (int k = bandOffsets[b]; k < bandOffsets[b + 1]; ++k) {
        const int magnitude = std::min(static_cast<int>(magnitude34[k] * step34 + roundingOffset), maxQuantizedValue);
        q[k] = spectrum[k] < 0 ? -magnitude : magnitude;
      }
      int largest = 0;
      for (int k = bandOffsets[b]; k < bandOffsets[b + 1]; ++k) largest = std::max(largest, std::abs(q[k]));
      peak[b] = largest;
      if (largest != 0) needed = b + 1;
    }
    return needed;
  }

  // Finds the cheapest sections over `bands` bands; sets `bits` (without ics_info). A quick
  // plan tries only each band's own codebook pair, so it never counts fewer bits than the
  // full one, which also tries the next pair up.
  void plan(int bands, bool quick, int global) {
    maxBand = bands;
    // Cheapest sectioning: dp[b][book] is the least cost of bands 0..b with band b in `book`.
    std::array<std::array<int, bookCount>, bandCount> cost;
    std::array<std::array<int, bookCount>, bandCount> dp;
    std::array<std::array<std::uint8_t, bookCount>, bandCount> continued;
    for (int b = 0; b < maxBand; ++b) {
      cost[b].fill(impossible);
      const int first = smallestBook(peak[b]);
      const int* lines = q.data() + bandOffsets[b];
      const int width = bandOffsets[b + 1] - bandOffsets[b];
      if (first == 0) {
        cost[b][0] = 0;
        cost[b][1] = linesBits(1, lines, width) + 1;
        cost[b][2] = linesBits(2, lines, width) + 1;
        continue;
      }
      // The band's own pair and the next, or the escape book; one scale factor bit each.
      const int last = std::min(first == 11 ? 11 : first + (quick ? 1 : 3), 11);
      for (int book = first; book <= last; ++book) cost[b][book] = linesBits(book, lines, width) + 1;
    }
    int previousBest = 0;
    for (int b = 0; b < maxBand; ++b) {
      int best = impossible;
      for (int book = 0; book < bookCount; ++book) {
        if (cost[b][book] >= impossible) {
          dp[b][book] = impossible;
          continue;
        }
        const int fresh = previousBest + sectionHeaderBits;
        const int keep = b > 0 ? dp[b - 1][book] : impossible;
        continued[b][book] = keep <= fresh;
        dp[b][book] = cost[b][book] + std::min(keep, fresh);
        best = std::min(best, dp[b][book]);
      }
      previousBest = best;
    }
    sections.clear();
    int spectralBits = 0;
    if (maxBand > 0) {
      int book = static_cast<int>(std::min_element(dp[maxBand - 1].begin(), dp[maxBand - 1].end()) - dp[maxBand - 1].begin());
      int length = 0;
      for (int b = maxBand - 1; b >= 0; --b) {
        ++length;
        spectralBits += book == 0 ? 0 : cost[b][book] - 1;  // the plan's scale factor bit aside
        if (!continued[b][book] || b == 0) {
          sections.push_back({book, length});
          length = 0;
          if (b > 0) {
            book = static_cast<int>(std::min_element(dp[b - 1].begin(), dp[b - 1].end()) - dp[b - 1].begin());
          }
        }
      }
      std::reverse(sections.begin(), sections.end());
    }
    int sectionBits = 0;
    int scalefactorBits = 0;
    int band = 0;
    int last = global;
    for (const Section& s : sections) {
      sectionBits += 4 + sectionLengthBits(s.length);
      for (int i = 0; i < s.length; ++i, ++band) {
        if (s.book == 0) continue;
        scalefactorBits += scalefactorCodes()[static_cast<std::size_t>(scalefactor[band] - last + maxScalefactorDifference)].length;
        last = scalefactor[band];
      }
    }
    // global_gain, sections, scale factors and spectra (in spectralBits), tns flag
    bits = 8 + sectionBits + scalefactorBits + spectralBits + 1;
  }

  // `withInfo`: a single channel carries its ics_info (max_sfb) after global_gain.
  void write(BitWriter& w, int global, bool withInfo) const {
    w.put(static_cast<std::uint32_t>(global), 8);  // global_gain
    if (withInfo) w.put(static_cast<std::uint32_t>(maxBand), 6);  // ics_info: max_sfb
    for (const Section& s : sections) {                 // section_data
      w.put(static_cast<std::uint32_t>(s.book), 4);
      int length = s.length;
      for (; length >= 31; length -= 31) w.put(31, 5);
      w.put(static_cast<std::uint32_t>(length), 5);
    }
    int band = 0;
    int last = global;
    for (const Section& s : sections) {                 // scale_factor_data
      for (int i = 0; i < s.length; ++i, ++band) {
        if (s.book == 0) continue;
        const HuffmanCode& code =
            scalefactorCodes()[static_cast<std::size_t>(scalefactor[band] - last + maxScalefactorDifference)];
        w.put(code.code, code.length);
        last = scalefactor[band];
      }
    }
    w.put(0, 1);                                        // tns_data_present
    band = 0;
    for (const Section& s : sections) {                 // spectral_data
      for (int i = 0; i < s.length; ++i, ++band) {
        if (s.book == 0) continue;
        writeLines(w, s.book, q.data() + bandOffsets[band], bandOffsets[band + 1] - bandOffsets[band]);
      }
    }
  }
};

int cutoffLineFor(std::uint32_t bitsPerChannel) {
  double hertz = 20'000;
  if (bitsPerChannel < 64'000) hertz = 16'000;
  if (bitsPerChannel < 48'000) hertz = 12'000;
  if (bitsPerChannel < 32'000) hertz = 9'000;
  return static_cast<int>(hertz / (AacEldEncoder::sampleRate / 2.0 / frameLength));
}

std::string rateList(std::span<const std::uint32_t> rates) {
  std::string text = "(";
  for (std::size_t i = 0; i < rates.size(); ++i) text += (i ? ", " : "") + std::to_string(rates[i]);
  return text + ")";
}

}  // namespace

std::string_view describe(AacEldEncoderError error) {
  switch (error) {
    case AacEldEncoderError::unsupportedChannels: return "AAC-ELD encodes mono or stereo only";
  }
  return "unknown encoder error";
}

struct AacEldEncoder::State {
  AudioStreamFormat format;
  int channels = 0;
  std::int64_t meanBits = 0;
  std::int64_t maxReservoir = 0;
  std::int64_t reservoir = 0;
  int cutoffLine = frameLength;
  static constexpr int startScalefactor = 120;
  int lastScalefactor = startScalefactor;
  int plannedBits = 0;
  std::array<bool, bandCount> midSide{};
  bool anyMidSide = false;

  void chooseMidSide();
  std::vector<AacEldAnalysis> analysis;
  std::vector<std::array<float, windowLength>> history;  // newest frame at the end
  std::vector<ChannelFrame> frames;
  int filled = 0;            // samples of the current frame per channel already in history
  int nextChannel = 0;       // channel of the next interleaved sample

  void encodeFrame(std::vector<Bytes>& packets);
  // Every channel at `scalefactor`: the frame's bits.
  int trial(int scalefactor, bool quick = true) {
    int bands = 0;
    for (ChannelFrame& f : frames) bands = std::max(bands, f.quantise(scalefactor));
    // ics_info (max_sfb) once; a channel pair shares it, then ms_mask_present and, when some
    // bands are mid/side, one ms_used bit a band.
    int total = 6 + (channels == 2 ? 2 + (anyMidSide ? bands : 0) : 0);
    for (ChannelFrame& f : frames) {
      f.plan(bands, quick, scalefactor);
      total += f.bits;
    }
    return total;
  }
};

// A band goes mid/side (m = (l + r) / 2, s = (l - r) / 2, which the decoder turns back) when
// that codes it in fewer bits at the same noise in left and right: the noise of m and s adds
// up in both, so their step is a factor 2 finer in power (scale factor - 2), and the bits of a
// band grow with the log of its energy over the noise, so mid/side wins when 4 E(m) E(s) is
// clearly below E(l) E(r). Nearly equal channels save most.
void AacEldEncoder::State::chooseMidSide() {
  anyMidSide = false;
  midSide.fill(false);
  if (channels != 2) return;
  ChannelFrame& left = frames[0];
  ChannelFrame& right = frames[1];
  for (int b = 0; b < bandCount; ++b) {
    double l = 0, r = 0, m = 0, s = 0;
    for (int k = bandOffsets[b]; k < bandOffsets[b + 1]; ++k) {
      const double a = left.spectrum[k];
      const double c = right.spectrum[k];
      l += a * a;
      r += c * c;
      m += (a + c) * (a + c) / 4;
      s += (a - c) * (a - c) / 4;
    }
    if (l + r == 0 || 4 * m * s >= 0.8 * l * r) continue;
    midSide[static_cast<std::size_t>(b)] = true;
    anyMidSide = true;
    for (int k = bandOffsets[b]; k < bandOffsets[b + 1]; ++k) {
      const float a = left.spectrum[k];
      const float c = right.spectrum[k];
      left.spectrum[k] = (a + c) * 0.5f;
      right.spectrum[k] = (a - c) * 0.5f;
    }
    left.offset[b] = right.offset[b] = -2;
  }
}

std::span<const std::uint32_t> AacEldEncoder::applicableBitrates(std::uint8_t channels) {
  if (channels == 1) return monoRates;
  if (channels == 2) return stereoRates;
  return {};
}

std::expected<AacEldEncoder, AacEldEncoderError> AacEldEncoder::make(std::uint8_t channels, std::uint32_t requestedBitrate) {
  const auto rates = applicableBitrates(channels);
  const auto bitrate = snapBitrate(requestedBitrate, rates);
  if (!bitrate) return std::unexpected(AacEldEncoderError::unsupportedChannels);
  if (*bitrate != requestedBitrate) {
    TavrelLogSink::emit("TavrelMac:audio bitrate %u not applicable — snapped to %u (set=%@)", requestedBitrate, *bitrate,
                        rateList(rates));
  }
  auto state = std::make_unique<State>();
  state->channels = channels;
  state->format = AudioStreamFormat{fourCC, sampleRate, channels, framesPerPacket, *bitrate,
                                    makeAacEldCookie({sampleRate, channels, framesPerPacket})};
  state->meanBits = static_cast<std::int64_t>(*bitrate) * framesPerPacket / sampleRate;
  state->maxReservoir = 2 * state->meanBits;
  state->cutoffLine = cutoffLineFor(*bitrate / channels);
  state->analysis.resize(channels);
  state->history.resize(channels);
  state->frames.resize(channels);
  AacEldEncoder encoder(std::move(state));
  encoder.reset();
  return encoder;
}

AacEldEncoder::AacEldEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AacEldEncoder::AacEldEncoder(AacEldEncoder&&) noexcept = default;
AacEldEncoder& AacEldEncoder::operator=(AacEldEncoder&&) noexcept = default;
AacEldEncoder::~AacEldEncoder() = default;

const AudioStreamFormat& AacEldEncoder::format() const { return state_->format; }
std::int64_t AacEldEncoder::reservoirBits() const { return state_->reservoir; }
std::int64_t AacEldEncoder::maxReservoirBits() const { return state_->maxReservoir; }
std::int64_t AacEldEncoder::meanFrameBits() const { return state_->meanBits; }

void AacEldEncoder::reset() {
  for (auto& h : state_->history) h.fill(0.0f);
  state_->filled = 0;
  state_->nextChannel = 0;
  state_->reservoir = 0;
  state_->lastScalefactor = State::startScalefactor;
}

std::vector<Bytes> AacEldEncoder::encode(std::span<const float> interleaved) {
  std::vector<Bytes> packets;
  encode(interleaved, packets);
  return packets;
}

void AacEldEncoder::encode(std::span<const float> interleaved, std::vector<Bytes>& packets) {
  State& s = *state_;
  constexpr int newest = windowLength - frameLength;  // where the current frame starts
  for (float sample : interleaved) {
    // NaN becomes silence; infinities and anything beyond full scale are clamped.
    const float clean = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
    s.history[static_cast<std::size_t>(s.nextChannel)][static_cast<std::size_t>(newest + s.filled)] = clean;
    if (++s.nextChannel < s.channels) continue;
    s.nextChannel = 0;
    if (++s.filled < frameLength) continue;
    s.filled = 0;
    s.encodeFrame(packets);
  }
}

void AacEldEncoder::State::encodeFrame(std::vector<Bytes>& packets) {
  for (int c = 0; c < channels; ++c) {
    auto& h = history[static_cast<std::size_t>(c)];
    frames[static_cast<std::size_t>(c)].analyse(analysis[static_cast<std::size_t>(c)], h);
    std::copy(h.begin() + frameLength, h.end(), h.begin());  // make room for the next frame
  }
  chooseMidSide();
  for (ChannelFrame& f : frames) f.prepare(cutoffLine);
  // The frame may spend its share and half of what the reservoir holds.
  const std::int64_t budget =
      std::min<std::int64_t>(meanBits + reservoir / 2, static_cast<std::int64_t>(maxChannelFrameBits) * channels);
  const auto fits = [&](int bits) { return (bits + 7) / 8 * 8 <= budget; };
  // The finest scale factor whose lines all stay codable.
  float largest = 0;
  for (const ChannelFrame& f : frames) largest = std::max(largest, f.largestMagnitude34);
  int low = 0;
  if (largest > 0) {
    const double needed = 100.0 + 16.0 / 3.0 * std::log2(static_cast<double>(largest) / (maxQuantizedValue - 1.0));
    // Mid/side bands quantise 2 steps finer than the frame's scale factor.
    low = std::clamp(static_cast<int>(std::ceil(needed)) + (anyMidSide ? 2 : 0), 0, 255);
  }
  // Bits fall as the scale factor grows: find the smallest that fits, starting from the last
  // frame's and widening the step until the answer is bracketed, then bisecting.
  const auto ok = [&](int scalefactor) { return fits(trial(scalefactor)); };
  int start = std::clamp(lastScalefactor, low, 255);
  int good = 255;     // fits
  int bad = low - 1;  // does not fit (or below the finest allowed)
  if (ok(start)) {
    good = start;
    for (int step = 1; good > low; step *= 2) {
      const int next = std::max(low, good - step);
      if (!ok(next)) {
        bad = next;
        break;
      }
      good = next;
    }
  } else {
    bad = start;
    for (int step = 1; bad < 255; step *= 2) {
      const int next = std::min(255, bad + step);
      if (ok(next)) {
        good = next;
        break;
      }
      bad = next;
    }
  }
  while (good - bad > 1) {
    const int middle = (good + bad) / 2;
    if (ok(middle)) {
      good = middle;
    } else {
      bad = middle;
    }
  }
  // The count is not strictly monotonic: make sure the frame planned is one that fits.
  // The full plan of the frame chosen counts no more bits than the quick one that fitted.
  // (The sections' length escapes are outside the plan's count: fall back to the quick plan
  // in the rare frame where they tip the full one over.)
  int chosen = good;
  plannedBits = trial(chosen, false);
  if (!fits(plannedBits)) plannedBits = trial(chosen, true);
  lastScalefactor = chosen;
  Bytes packet;
  packet.reserve(static_cast<std::size_t>(budget / 8 + 8));
  {
    BitWriter w(packet);
    if (channels == 1) {
      frames[0].write(w, chosen, true);
    } else {
      // An ELD channel pair always shares one window (no common_window bit): ics_info once,
      // then ms_mask_present, then each channel without ics_info.
      w.put(static_cast<std::uint32_t>(frames[0].maxBand), 6);  // ics_info: max_sfb
      w.put(anyMidSide ? 1 : 0, 2);                             // ms_mask_present: per band or none
      if (anyMidSide) {
        for (int b = 0; b < frames[0].maxBand; ++b) w.put(midSide[static_cast<std::size_t>(b)] ? 1 : 0, 1);
      }
      for (const ChannelFrame& f : frames) f.write(w, chosen, false);
    }
  }
  const auto used = static_cast<std::int64_t>(packet.size()) * 8;
  TAVREL_DCHECK(used == (plannedBits + 7) / 8 * 8, "the frame written is the frame planned");
  reservoir = std::min(reservoir + meanBits - used, maxReservoir);
  packets.push_back(std::move(packet));
}

}  // namespace tavrel
