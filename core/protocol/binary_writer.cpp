#include "core/protocol/binary_writer.h"

#include <limits>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

void wirePreconditionFailure(std::string_view what) {
  TavrelLogSink::emit("Tavrel: codec precondition failed — %@", what);
  detail::checkFailed("codec precondition", what, std::source_location::current());
}

void BinaryWriter::writeInt32Checked(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    wirePreconditionFailure("integer field outside the 32-bit range");
  }
  writeInt32(static_cast<std::int32_t>(value));
}

void BinaryWriter::writeData(ByteView bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    wirePreconditionFailure("string or data field of 4 GiB or more");
  }
  writeUInt32(static_cast<std::uint32_t>(bytes.size()));
  writeRaw(bytes);
}

}  // namespace tavrel
