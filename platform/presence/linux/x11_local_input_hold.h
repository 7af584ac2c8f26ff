#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/presence/local_input_hold.h"

namespace tavrel {

// Holds an X display's own keyboards and pointers through XInput 2. Every slave device that
// is attached to a master, except the XTEST devices this program's XTEST requests go
// through, is taken out of play:
// - grab (the default): an XInput 2 grab of the slave on the root window, which the server
//   takes as floating the slave for the grab's life, so nothing it does reaches its master or
//   any window; the server itself gives the device back when this program's connection ends,
//   a crash included;
// - detach: the slave floated by a hierarchy change, undone by attaching it again.
// A device the first way cannot take (a slave another program grabbed; an XTEST device, which
// the server never floats) is tried the other way. Devices plugged in while engaged are taken
// too. The held keyboards' presses come to this program, which posts again, through its own
// XTEST device, every key press made with Shift, Alt and Super held and Control not.
//
// While engaged, the held devices and the masters they belong to are kept in the guard file;
// giveBackLeftBehind() attaches again every listed device that a holder which ended left
// floating.
class X11LocalInputHold final : public LocalInputHold {
 public:
  enum class Method : std::uint8_t { grab, detach };
  struct Options {
    // $DISPLAY when empty.
    std::string displayName;
    // No guard when empty.
    std::filesystem::path guardFile;
    Method method = Method::grab;
  };

  static std::shared_ptr<X11LocalInputHold> open(Options options);
  ~X11LocalInputHold() override;

  std::expected<void, std::string> engage() override;
  void release() override;
  bool isEngaged() const override;
  int giveBackLeftBehind() override;

 private:
  struct Session;

  explicit X11LocalInputHold(Options options);

  Options options_;
  mutable std::mutex mutex_;
  std::unique_ptr<Session> session_;
};

}  // namespace tavrel
