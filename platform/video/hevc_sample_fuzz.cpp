// Received HEVC samples are outside input: arbitrary bytes go through the length-prefix checks
// and, when the input names parameter sets the library accepts, through a real decoding
// session. Nothing may crash, every refused sample must be one the checks refuse, and every
// accepted one must be answered exactly once.
//
// Input: records of [kind: 1 byte][length: 2 bytes, little-endian][bytes]. An even kind adds
// a parameter set, an odd kind a sample; a kind with bit 1 set asks for planar output.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/video/hevc_nal_units.h"
#include "platform/video/linux/ffmpeg_decoder_backend.h"

namespace {

using namespace tavrel;

constexpr std::size_t kMaxParameterSets = 6;
constexpr std::size_t kMaxSamples = 24;

void require(bool condition) {
  if (!condition) std::abort();
}

// The checks agree with each other: splitting, rewriting with start codes and the
// random-access test accept and refuse the same samples.
void checkFraming(ByteView sample) {
  auto units = hevc::splitLengthPrefixed(sample);
  auto annexB = hevc::lengthPrefixedToAnnexB(sample);
  require(units.has_value() == annexB.has_value());
  if (!units) {
    require(units.error() == VideoStatus::badData);
    require(!hevc::containsIrap(sample));
    return;
  }
  // Start codes are as long as the prefixes they replace.
  require(annexB->size() == sample.size());
  std::size_t covered = 0;
  for (ByteView nal : *units) {
    require(!nal.empty());
    require(nal.data() >= sample.data() && nal.data() + nal.size() <= sample.data() + sample.size());
    require(hevc::nalType(nal) >= 0);
    covered += hevc::kLengthPrefixSize + nal.size();
  }
  require(covered == sample.size());
}

}  // namespace

// The library's own complaints about damaged input are expected by the thousand.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> parameterSets;
  std::vector<ByteView> samples;
  bool planar = false;
  std::size_t at = 0;
  while (size - at >= 3) {
    const std::uint8_t kind = data[at];
    const std::size_t length = data[at + 1] | (std::size_t{data[at + 2]} << 8);
    at += 3;
    const std::size_t available = std::min(length, size - at);
    const ByteView bytes(data + at, available);
    at += available;
    planar = planar || (kind & 2) != 0;
    if ((kind & 1) == 0) {
      if (parameterSets.size() < kMaxParameterSets) parameterSets.emplace_back(bytes.begin(), bytes.end());
    } else if (samples.size() < kMaxSamples) {
      samples.push_back(bytes);
    }
  }
  for (ByteView sample : samples) checkFraming(sample);
  if (parameterSets.empty() || samples.empty()) return 0;

  // One backend for the run: each one's wakeful cores join their idle-priority threads when it
  // goes, which a busy machine starves, so a backend per input ran at an input a second.
  static FfmpegDecoderBackend backend;
  auto format = backend.makeFormatDescription(parameterSets);
  if (!format) return 0;
  require(!format->parameterSets.empty() && format->parameterSets.size() <= 3);
  auto session = backend.createSession(*format, {planar ? PixelFormat::i420 : PixelFormat::nv12});
  if (!session) return 0;

  std::atomic<int> answers{0};
  int accepted = 0;
  std::int64_t tick = 0;
  for (ByteView sample : samples) {
    const DecodeTiming timing{MediaTime::make(tick, 600), MediaTime::make(tick, 600), MediaTime::make(10, 600)};
    tick += 10;
    const VideoStatus status = (*session)->decode(sample, timing, [&](VideoStatus, std::optional<DecodedPicture> p) {
      if (p) require(p->picture != nullptr && p->picture->width() > 0 && p->picture->height() > 0);
      answers.fetch_add(1);
    });
    const bool wellFramed = hevc::splitLengthPrefixed(sample).has_value();
    require((status == VideoStatus::ok) == wellFramed);
    if (status == VideoStatus::ok) ++accepted;
  }
  require((*session)->waitForPendingFrames() == VideoStatus::ok);
  require(answers.load() == accepted);
  (*session)->invalidate();
  return 0;
}
