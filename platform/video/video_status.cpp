#include "platform/video/video_status.h"

#include <ostream>

namespace tavrel {

std::string_view videoStatusName(VideoStatus status) {
  switch (status) {
    case VideoStatus::ok: return "ok";
    case VideoStatus::invalidSession: return "invalidSession";
    case VideoStatus::badParameter: return "badParameter";
    case VideoStatus::unsupported: return "unsupported";
    case VideoStatus::allocationFailed: return "allocationFailed";
    case VideoStatus::encodeFailed: return "encodeFailed";
    case VideoStatus::decodeFailed: return "decodeFailed";
    case VideoStatus::badData: return "badData";
    case VideoStatus::wouldDeadlock: return "wouldDeadlock";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, VideoStatus status) {
  return out << videoStatusName(status) << " (" << code(status) << ")";
}

}  // namespace tavrel
