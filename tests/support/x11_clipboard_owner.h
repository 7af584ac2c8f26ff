#pragma once

#include <map>
#include <memory>
#include <string>

namespace tavrel::testing {

// Another program of a test's own X server that copies: it owns CLIPBOARD with the given
// targets ("UTF8_STRING", "text/uri-list", ...) and answers requests for them and for TARGETS
// on a thread of its own, until it is destroyed.
class X11ClipboardOwner {
 public:
  using Targets = std::map<std::string, std::string>;

  // Null when the server cannot be reached.
  static std::unique_ptr<X11ClipboardOwner> make(const std::string& displayName);
  ~X11ClipboardOwner();
  X11ClipboardOwner(const X11ClipboardOwner&) = delete;
  X11ClipboardOwner& operator=(const X11ClipboardOwner&) = delete;

  // Copies: takes CLIPBOARD (again) with these targets. False when the server refused.
  bool copy(Targets targets);

 private:
  struct State;
  explicit X11ClipboardOwner(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::testing
