// Decodes arbitrary bytes as one message. Whatever decodes must encode to bytes that decode
// again and encode to the same bytes, and encoding into a used buffer must give the same
// bytes as a fresh encoding.

#include <cstddef>
#include <cstdint>

#include "core/protocol/desk_wire.h"
#include "core/protocol/tavrel_binary_codec.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto decoded = TavrelBinaryCodec::decode(ByteView(bytes, size));
  if (!decoded) return 0;

  (void)decoded->isInputInjection();
  (void)decoded->outOfRangeNumberKind();
  (void)DeskWire::isDeskScoped(*decoded);

  const Bytes once = TavrelBinaryCodec::encode(*decoded);
  const auto again = TavrelBinaryCodec::decode(once);
  if (!again) __builtin_trap();
  const Bytes twice = TavrelBinaryCodec::encode(*again);
  if (twice != once) __builtin_trap();

  Bytes recycled(size + 64, 0xEE);
  TavrelBinaryCodec::encode(*again, recycled);
  if (recycled != once) __builtin_trap();
  return 0;
}
