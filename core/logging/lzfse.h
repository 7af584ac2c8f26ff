#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "base/byte_buffer.h"

namespace tavrel {

enum class LzfseError {
  truncated,     // the input ends inside a block or before the end-of-stream block
  badMagic,      // a block starts with a word that names no block kind
  corrupt,       // a block's counts, tables or coded data do not fit together
  outputLimit,   // the stream decodes to more bytes than the caller allows
  trailingData,  // bytes follow the end-of-stream block
};

std::string_view describe(LzfseError error);

// Which block kinds `Lzfse::compress` writes. `automatic` is what callers want; the others
// exist so that every block kind can be produced on purpose (tests, fuzz seeds).
enum class LzfseMethod {
  automatic,     // LZVN for small inputs, FSE (v2) blocks otherwise; stored where smaller
  lzvn,          // LZVN blocks, stored where smaller
  fse,           // v2 blocks, stored where smaller
  uncompressed,  // stored blocks only
};

// The LZFSE stream format: a sequence of blocks (stored "bvx-", LZVN "bvxn", FSE "bvx1" and
// "bvx2") closed by an end-of-stream block "bvx$". Matches may reach back into the output
// of earlier blocks, so a stream is decoded as a whole.
class Lzfse {
 public:
  static Bytes compress(ByteView input, LzfseMethod method = LzfseMethod::automatic);

  // `maxOutput` is the size the caller expects at most: a stream that would decode to more
  // fails with `outputLimit`, and nothing larger than it is ever allocated.
  static std::expected<Bytes, LzfseError> decompress(ByteView input, std::size_t maxOutput);
};

}  // namespace tavrel
