#include "platform/input/event_poster.h"

namespace tavrel {

std::string describe(InputPostError error) {
  switch (error) {
    case InputPostError::sourceUnavailable:
      return "the tagged input source cannot be made";
    case InputPostError::rejected:
      return "the system refused the event";
  }
  return "unknown input error";
}

}  // namespace tavrel
