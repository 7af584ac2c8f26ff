#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/input/pasteboard.h"

namespace tavrel {

// The X session's CLIPBOARD selection, owned by this process while it holds what a paste put
// there. A thread of its own answers other programs' requests: the list of targets, the text
// (UTF8_STRING, STRING, TEXT and the text MIME types) and PNG images; a value larger than
// `chunkBytes` goes in INCR pieces. Losing the selection to another owner empties it. The
// change count follows XFixes selection-owner notices: each takeover of CLIPBOARD by another
// program counts. Reads of another program's content ask it on the serving thread (INCR
// pieces included), waiting at most `readTimeoutSeconds`.
class X11Pasteboard final : public Pasteboard {
 public:
  static constexpr std::size_t chunkBytes = 64 * 1024;

  explicit X11Pasteboard(std::string displayName = {});
  ~X11Pasteboard() override;
  X11Pasteboard(const X11Pasteboard&) = delete;
  X11Pasteboard& operator=(const X11Pasteboard&) = delete;

  std::int64_t changeCount() override;
  void clearContents() override;
  bool setString(std::string_view text) override;
  bool setData(std::vector<std::uint8_t> data, std::string_view type) override;
  std::optional<std::string> readString() override;
  std::vector<std::string> types() override;
  std::vector<std::filesystem::path> readFileURLs() override;

  // False when the X server could not be reached.
  bool isConnected();

 private:
  struct Server;
  // Runs `command` on the serving thread; false when the thread is not serving.
  bool run(std::function<bool(Server&)> command);

  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace tavrel
