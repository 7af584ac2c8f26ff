#pragma once

#include <cstdint>
#include <expected>

#include "platform/storage/storage_error.h"
#include "platform/storage/storage_file.h"

namespace tavrel {

// Keeps a file written front to back flowing to the disk while it grows, so that the sync at
// its end finds little left to write and a large file does not pile up in memory unwritten:
// each step written is sent on its way at once and the step before it awaited. A writer
// faster than the disk is so held to the disk's pace with about two steps unwritten, as the
// kernel would hold it later and all at once. A file that cannot be written back early (not
// an ordinary file) is left to the sync at its end.
class StreamingWriteback {
 public:
  static constexpr std::uint64_t kStepBytes = 8u << 20;

  explicit StreamingWriteback(std::uint64_t stepBytes = kStepBytes);

  // After the file has grown to `written` bytes. A failure is the disk's: the caller treats it
  // as a failed write, since the sync at the end may not report it again.
  std::expected<void, StorageError> grew(StorageFile& file, std::uint64_t written);

 private:
  const std::uint64_t step_;
  // Bytes from the start whose writing has begun.
  std::uint64_t started_ = 0;
  bool unsupported_ = false;
};

}  // namespace tavrel
