#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/input/pasteboard.h"

namespace tavrel {

// The clipboard of a GNOME Wayland session with no X bridge, through a remote-desktop session
// of our own with the compositor (org.gnome.Mutter.RemoteDesktop on the session bus) and its
// clipboard calls. A thread of its own drives the session's bus connection: owner notices,
// and the compositor's requests for what this process offers (text under the usual text
// types, PNG images), written through the pipes it hands out without blocking; at most
// `maxTransfers` run at once. The change count follows the owner notices: each takeover by
// another program counts (also the compositor keeping a copy when the owner quits), the
// clipboard emptying does not. Reads of another program's content go through a pipe the
// compositor fills, read on the caller's thread until the owner is silent for
// `readTimeoutSeconds` or the content passes `maxReadBytes`, one at a time (the compositor
// refuses a second one of a session); empty content reads as none, since a transfer the
// compositor gave up on ends the same way.
// clearContents keeps the clipboard ours with nothing on it (a type no program reads): let go,
// the compositor would put its copy of the old text back. The session is made again after the
// compositor closed it or went away. Thread-safe.
class MutterPasteboard final : public Pasteboard {
 public:
  static constexpr std::size_t maxTransfers = 8;

  // Null when org.gnome.Mutter.RemoteDesktop does not answer on the session bus (the one at
  // `busAddress` when it is not empty) or refuses a session with a clipboard.
  static std::unique_ptr<MutterPasteboard> open(const std::string& busAddress = {});
  ~MutterPasteboard() override;
  MutterPasteboard(const MutterPasteboard&) = delete;
  MutterPasteboard& operator=(const MutterPasteboard&) = delete;

  std::int64_t changeCount() override;
  void clearContents() override;
  bool setString(std::string_view text) override;
  bool setData(std::vector<std::uint8_t> data, std::string_view type) override;
  std::optional<std::string> readString() override;
  std::vector<std::string> types() override;
  std::vector<std::filesystem::path> readFileURLs() override;

  // A round trip to the compositor through the session (made again when needed): the notices
  // sent before it have been taken in. False when it does not answer.
  bool isConnected();

 private:
  struct Server;
  // What a read found: this process's own bytes, or a pipe the compositor fills.
  struct ReadSource {
    std::optional<std::vector<std::uint8_t>> own;
    int fd = -1;
  };

  explicit MutterPasteboard(std::unique_ptr<Server> server);
  // Runs `command` on the serving thread; false when the thread is not serving.
  bool run(std::function<bool(Server&)> command);
  // The content under the first of `mimeTypes` the clipboard offers; none when it offers none
  // of them, or the owner did not give it whole within the limits.
  std::optional<std::vector<std::uint8_t>> read(std::vector<std::string_view> mimeTypes, bool ownToo);

  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex readMutex_;
};

}  // namespace tavrel
