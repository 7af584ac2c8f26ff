#pragma once

#include <string>

namespace tavrel {

// Why a storage operation failed. `systemError` carries the errno the system reported, when
// there was one, so callers that surface a numeric status can pass it on.
struct StorageError {
  enum class Code {
    notFound,      // no such file or item
    duplicate,     // an item to be added exists already
    accessDenied,  // permissions, ownership or a read-only file system
    ioFailure,     // reading, writing or syncing failed
    invalidValue,  // a value that cannot be stored (not representable in the file's format)
    tooLarge,      // a file larger than the reader accepts
  };

  Code code = Code::ioFailure;
  int systemError = 0;

  static StorageError fromErrno(int error);
  std::string description() const;
  bool operator==(const StorageError&) const = default;
};

}  // namespace tavrel
