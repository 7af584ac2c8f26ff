// Decodes arbitrary bytes as an LZFSE stream: it must fail cleanly or stay within the limit,
// whole or in pieces alike.
// The same bytes, compressed with the method their first byte picks, must come back intact.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/logging/lzfse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  ByteView input(data, size);

  // A limit taken from the input, so that the fuzzer also explores the limit checks.
  const std::size_t limit = size > 0 ? std::size_t{data[0]} << 12 : 0;
  auto decoded = Lzfse::decompress(input, limit);
  if (decoded && decoded->size() > limit) std::abort();

  // Decoding in pieces must give the same bytes, or the same error.
  Bytes joined;
  auto total = Lzfse::decompressInPieces(input, limit, [&](ByteView piece) {
    if (piece.size() > Lzfse::kPieceSize) std::abort();
    joined.insert(joined.end(), piece.begin(), piece.end());
    return true;
  });
  if (decoded.has_value() != total.has_value()) std::abort();
  if (decoded && (*total != joined.size() || *decoded != joined)) std::abort();
  if (!decoded && decoded.error() != total.error()) std::abort();

  const LzfseMethod methods[] = {LzfseMethod::automatic, LzfseMethod::lzvn, LzfseMethod::fse,
                                 LzfseMethod::uncompressed};
  const LzfseMethod method = methods[size > 0 ? data[size - 1] % 4 : 0];
  Bytes packed = Lzfse::compress(input, method);
  auto unpacked = Lzfse::decompress(packed, size);
  if (!unpacked || unpacked->size() != size || (size > 0 && std::memcmp(unpacked->data(), data, size) != 0))
    std::abort();
  return 0;
}
