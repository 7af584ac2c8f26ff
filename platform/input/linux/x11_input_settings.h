#pragma once

#include <mutex>
#include <string>

#include "platform/input/input_settings.h"

typedef struct _XDisplay Display;

namespace tavrel {

// The X session's key repeat (the XKB repeat rate) and double-click time (the
// "multiClickTime" resource, half a second when unset). Values that cannot be read are 0.
class X11InputSettings final : public InputSettings {
 public:
  explicit X11InputSettings(std::string displayName = {});
  ~X11InputSettings() override;

  double keyRepeatDelay() override;
  double keyRepeatInterval() override;
  double doubleClickInterval() override;

 private:
  bool repeatRate(unsigned& delayMs, unsigned& intervalMs);
  std::string displayName_;
  std::mutex mutex_;
  Display* display_ = nullptr;
};

}  // namespace tavrel
