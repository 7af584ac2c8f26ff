#include "platform/storage/streaming_writeback.h"

namespace tavrel {

StreamingWriteback::StreamingWriteback(std::uint64_t stepBytes) : step_(stepBytes > 0 ? stepBytes : kStepBytes) {}

std::expected<void, StorageError> StreamingWriteback::grew(StorageFile& file, std::uint64_t written) {
  while (!unsupported_ && written >= started_ + step_) {
    const auto step = static_cast<std::int64_t>(step_);
    auto begun = file.writeBack(static_cast<std::int64_t>(started_), step, false);
    // The step before is waited for only once this one is on its way, so the disk always has
    // one queued behind the one it writes.
    if (begun && started_ >= step_) begun = file.writeBack(static_cast<std::int64_t>(started_) - step, step, true);
    if (!begun) {
      if (begun.error().code != StorageError::Code::invalidValue) return std::unexpected(begun.error());
      unsupported_ = true;
    }
    started_ += step_;
  }
  return {};
}

}  // namespace tavrel
