#pragma once

namespace tavrel {

// The user's own input settings at this machine, in seconds.
class InputSettings {
 public:
  virtual ~InputSettings() = default;
  virtual double keyRepeatDelay() = 0;
  virtual double keyRepeatInterval() = 0;
  virtual double doubleClickInterval() = 0;
};

}  // namespace tavrel
