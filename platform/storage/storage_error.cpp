#include "platform/storage/storage_error.h"

#include <cerrno>
#include <cstring>

namespace tavrel {

StorageError StorageError::fromErrno(int error) {
  switch (error) {
    case ENOENT: return {Code::notFound, error};
    case EEXIST: return {Code::duplicate, error};
    case EACCES:
    case EPERM:
    case EROFS: return {Code::accessDenied, error};
    case EFBIG: return {Code::tooLarge, error};
    default: return {Code::ioFailure, error};
  }
}

std::string StorageError::description() const {
  std::string text;
  switch (code) {
    case Code::notFound: text = "not found"; break;
    case Code::duplicate: text = "already exists"; break;
    case Code::accessDenied: text = "access denied"; break;
    case Code::ioFailure: text = "input/output failure"; break;
    case Code::invalidValue: text = "value cannot be stored"; break;
    case Code::tooLarge: text = "file too large"; break;
  }
  if (systemError != 0) text += std::string(" (") + std::strerror(systemError) + ")";
  return text;
}

}  // namespace tavrel
