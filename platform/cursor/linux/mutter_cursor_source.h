#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cursor/cursor_change_relay.h"
#include "platform/cursor/cursor_source.h"
#include "platform/cursor/linux/pipewire_cursor_receiver.h"
#include "platform/display/display_registry.h"

namespace tavrel {

class MutterCastSession;

// The pointer of a GNOME Wayland session, from the compositor's screen cast in cursor-metadata
// mode: one cast of its own per monitor (each on a bus connection of its own, so the casts end
// with this object or its process), whose buffers are read for their cursor metadata only. The
// compositor answers no question about the pointer over its interfaces; the metadata it sends
// whenever the pointer moves or changes is its answer, so currentImage() and position() give
// the latest it sent and never wait. The pointer is where the monitor it was last seen on puts
// it. A hidden pointer (no picture, or on no monitor: the compositor's two ways of hiding it) is
// a blank 1 x 1 picture, as X gives out, and keeps its last place. With the compositor gone both
// answer none. The monitors are the ones online at open().
class MutterCursorSource final : public CursorSource {
 public:
  // Null when org.gnome.Mutter.ScreenCast does not answer on the session bus (the one at
  // `busAddress` when it is not empty), or no monitor of `displays` (DisplayRecord.name: the
  // compositor's connector) could be cast. `pipewireRemote` empty: the session's PipeWire.
  static std::shared_ptr<MutterCursorSource> open(std::shared_ptr<DisplayRegistry> displays,
                                                  const std::string& busAddress = {},
                                                  const std::string& pipewireRemote = {});
  ~MutterCursorSource() override;
  MutterCursorSource(const MutterCursorSource&) = delete;
  MutterCursorSource& operator=(const MutterCursorSource&) = delete;

  std::optional<CursorImage> currentImage() override;
  std::optional<CursorPoint> position() override;
  void startWatching(Executor& executor, std::function<void()> onChange) override;
  void stopWatching() override;

 private:
  // What one monitor's cast last said of the pointer.
  struct Sighting {
    std::string connector;
    bool ended = false;
    // It has told anything at all.
    bool heard = false;
    bool inside = false;
    // When it was last told anything, to find the monitor the pointer is on now.
    std::uint64_t order = 0;
    int x = 0;
    int y = 0;
    int streamWidth = 0;
    int streamHeight = 0;
    // The picture it last sent (the hot spot in it), none before its first.
    std::optional<CursorImage> image;
  };

  MutterCursorSource(std::shared_ptr<DisplayRegistry> displays, std::vector<std::string> connectors, int wakeFd);
  void seen(std::size_t cast, const CastCursorState& state);
  void castEnded(std::size_t cast);
  // The live cast that saw the pointer last (`insideNow`: and still has it); -1 for none.
  int latestLocked(bool insideNow) const;
  // Follows the answered picture after a change; true when it is another than before.
  bool refreshLocked();
  void watch();

  const std::shared_ptr<DisplayRegistry> displays_;
  const int wakeFd_;
  std::vector<std::unique_ptr<MutterCastSession>> sessions_;
  std::vector<std::unique_ptr<PipeWireCursorReceiver>> receivers_;

  std::mutex mutex_;
  std::vector<Sighting> sightings_;
  std::uint64_t nextOrder_ = 1;
  std::uint64_t nextSerial_ = 1;
  std::optional<CursorImage> answered_;
  const std::optional<CursorImage> hiddenLook_;

  CursorChangeRelay relay_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace tavrel
