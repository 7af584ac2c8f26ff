// Parses arbitrary bytes as an AAC-ELD cookie: it must fail with a reason or give a
// configuration that writes back to a cookie parsing to the same configuration.

#include <cstdint>
#include <cstdlib>

#include "core/media/aac_eld_cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const auto parsed = parseAacEldCookie(ByteView(data, size));
  if (!parsed) {
    if (describe(parsed.error()).empty()) std::abort();
    return 0;
  }
  if (parsed->channels < 1 || parsed->channels > 2 || parsed->sampleRate == 0) std::abort();
  if (parsed->frameLength != 480 && parsed->frameLength != 512) std::abort();
  const auto again = parseAacEldCookie(makeAacEldCookie(*parsed));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
