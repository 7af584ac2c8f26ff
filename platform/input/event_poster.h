#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/input_event.h"

namespace tavrel {

// What marks an event as injected by this host, so that the local-activity monitor and the
// local input lock can tell remote input from a person at the machine. `value` is the fixed
// 64-bit tag; `sourceDeviceIds` are the input devices that injected events arrive from (on
// X11 the XTEST slave devices, as XInput2 names them in each event's source field).
struct InjectedEventTag {
  static constexpr std::uint64_t value = 0x5456524c494e4a31;  // "TVRLINJ1"
  std::vector<int> sourceDeviceIds;
  bool operator==(const InjectedEventTag&) const = default;
};

enum class InputPostError : std::uint8_t {
  sourceUnavailable,  // the tagged source cannot be made: nothing was posted
  rejected,           // the system refused the event (a key with no key code here, ...)
};

std::string describe(InputPostError error);

// Posts input events into the session through one tagged source. Every event that leaves
// carries the tag; when the source cannot be made, nothing is posted (an untagged event
// would look like a person at the machine). Implementations are thread-safe.
class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // Makes the tagged source when it is not there yet; the tag on success. Cheap once made.
  virtual std::expected<InjectedEventTag, InputPostError> source() = 0;
  virtual std::expected<void, InputPostError> post(const InputEvent& event) = 0;
  // Where the cursor is now, in global points; nothing when it cannot be read.
  virtual std::optional<InputPoint> cursorLocation() = 0;
  // Blocks until the system has processed everything posted so far (a round trip to the
  // display server); false when it cannot tell.
  virtual bool sync() = 0;
};

}  // namespace tavrel
