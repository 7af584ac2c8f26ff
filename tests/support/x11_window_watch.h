#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tavrel::testing {

// Looks at another program's window on a (test's own) X server: finds it by its title, takes
// its picture as the server holds it, and waits for it to be drawn again. Waiting is on the
// server's damage reports, never on a clock: the deadline only bounds a wait that fails.
class X11WindowWatch {
 public:
  // Null when the server cannot be reached or lacks the damage extension.
  static std::unique_ptr<X11WindowWatch> make(const std::string& displayName);
  ~X11WindowWatch();
  X11WindowWatch(const X11WindowWatch&) = delete;
  X11WindowWatch& operator=(const X11WindowWatch&) = delete;

  // Writes a PNG of the viewable top-level window titled `title` each time it has been drawn,
  // until `accept` takes the file or the deadline passes; whether it did.
  bool pictureUntil(const std::string& title, const std::filesystem::path& png,
                    const std::function<bool(const std::filesystem::path&)>& accept, std::chrono::seconds deadline);

 private:
  struct Impl;
  explicit X11WindowWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::testing
