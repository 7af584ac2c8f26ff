#pragma once

// What the session service uses of input injection, window actions and the text focus.

#include <cstdint>
#include <functional>
#include <string>

#include "base/byte_buffer.h"
#include "core/protocol/tavrel_messages_app.h"
#include "host/ports/host_client_id.h"

namespace tavrel {

class TavrelMessage;

// One client's (or desk's) input on its way to injection: made with the client's pipeline,
// which tells it when the display the client watches changes.
class ClientInputTargetPort {
 public:
  virtual ~ClientInputTargetPort() = default;
  // The transport's thread: pointer, keyboard, scroll, gesture, media-key, text and paste input.
  virtual void handleInput(const TavrelMessage& message) = 0;
  // Main actor, as a desk closes: the pointer press its input left down is released.
  virtual void releaseOpenPress() = 0;
  // Main actor: the client or desk goes away; injection forgets its per-client state.
  virtual void stop() = 0;
};

class HostWindowActionsPort {
 public:
  virtual ~HostWindowActionsPort() = default;
  std::function<bool()> isScreenLocked;
  // Called on the service's own queue.
  std::function<void(HostClientID, const std::string& bundleID, const std::string& title, const std::string& reason)>
      report;
  std::function<std::string()> publishedFrontmostBundleID;
  virtual void perform(const msg::WindowAction& action, HostClientID client) = 0;
};

class TextInputFocusServicePort {
 public:
  virtual ~TextInputFocusServicePort() = default;
  // Called on the main actor when the focus changes.
  std::function<void(bool)> onTextInputFocusChange;
  virtual bool isFocused() const = 0;
  // Sends the current focus to the clients again.
  virtual void announceCurrent() = 0;
  // Starts watching the focused element; a service that watches from its creation needs
  // nothing here.
  virtual void start() {}
  // Stops watching and forgets the remembered focus.
  virtual void stop() = 0;
  // A client clicked at this global point: the element under it may have taken the focus.
  virtual void noteClick(double /*x*/, double /*y*/) {}
};

// The per-second input statistics; times in milliseconds.
struct InputSecondFigures {
  int absolute = 0;
  int relative = 0;
  int moves = 0;
  double arrivalGapAvgMs = 0;
  double arrivalGapMaxMs = 0;
  int arrivalGapStalls = 0;
  double queueWaitAvgMs = 0;
  double queueWaitMaxMs = 0;
  int posts = 0;
  double postAvgMs = 0;
  double postMaxMs = 0;
  double postGapAvgMs = 0;
  double postGapMaxMs = 0;
  int postGapStalls = 0;
  int queueDepthMax = 0;
  bool operator==(const InputSecondFigures&) const = default;
};

class InputInjectionServicePort {
 public:
  virtual ~InputInjectionServicePort() = default;
  // Queue a paste for the client on the keyboard lane; callable without the session.
  virtual void pasteText(const std::string& text, HostClientID client) = 0;
  virtual void pasteImage(const Bytes& image, HostClientID client) = 0;
  // Reads and resets the statistics of the last second under the service's lock.
  virtual InputSecondFigures takeSecondStats() = 0;
  // Waits at most `timeout` seconds for the keyboard lanes to empty.
  virtual void drainLanes(double timeout) = 0;
  // The client left: the buttons, keys and media keys it still holds are released, then its
  // per-client state is forgotten.
  virtual void flushInput(HostClientID /*client*/) {}
  virtual void forgetClient(HostClientID /*client*/) {}
  // Posts the copy chord for the client on its keyboard lane; `completion` gets whether it was
  // posted, on the injection's own queue.
  virtual void copySelection(HostClientID /*client*/, std::function<void(bool)> completion) {
    if (completion) completion(false);
  }
  // Called by the paste path after it wrote the general pasteboard.
  std::function<void()> pasteboardWrittenHook;
};

}  // namespace tavrel
