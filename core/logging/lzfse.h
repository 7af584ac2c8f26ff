#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "base/byte_buffer.h"

namespace tavrel {

enum class LzfseError {
  truncated,     // the input ends inside a block or before the end-of-stream block
  badMagic,      // a block starts with a word that names no block kind
  corrupt,       // a block's counts, tables or coded data do not fit together
  outputLimit,   // the stream decodes to more bytes than the caller allows
  trailingData,  // bytes follow the end-of-stream block
  stopped,       // the receiver of the decoded pieces asked to stop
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

  // Receives decoded bytes in order; answering false stops the decoding with `stopped`.
  using Sink = std::function<bool(ByteView piece)>;
  static constexpr std::size_t kPieceSize = 65'536;
  // The furthest back a match of any block kind reaches.
  static constexpr std::size_t kWindowSize = 262'144;

  // Decodes like `decompress`, but hands the output to `sink` in pieces of at most about
  // `kPieceSize` bytes as it goes, keeping only the last `kWindowSize` bytes that later matches
  // may copy from. Beyond the input, memory stays under 400 KiB whatever the stream claims or
  // decodes to, and the caller can check each piece against its own limits as it arrives.
  // Pieces handed over before an error are not taken back. Answers the number of bytes decoded.
  static std::expected<std::uint64_t, LzfseError> decompressInPieces(ByteView input, std::uint64_t maxOutput,
                                                                      const Sink& sink);
};

}  // namespace tavrel
