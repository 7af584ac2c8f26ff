#pragma once

#include <atomic>
#include <cstdint>
#include <map>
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
// answer none. Monitors that come later are cast within a second of the registry's telling.
// The compositor sends each cast the pointer's picture only when it changes (and first when
// the pointer enters the cast's monitor); a cast whose first picture was lost on the way is
// made again, a few times at most.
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
    // It had the pointer without ever sending its picture.
    bool pictureLost = false;
  };

  // One monitor's cast and its reader; the watcher's alone once open() has returned.
  struct Cast {
    std::string connector;
    std::unique_ptr<MutterCastSession> session;
    std::unique_ptr<PipeWireCursorReceiver> receiver;  // goes before the session
    bool live = false;
  };
  enum class CastStart : std::uint8_t { live, refused, absent };

  MutterCursorSource(std::shared_ptr<DisplayRegistry> displays, std::string busAddress, std::string pipewireRemote,
                     int wakeFd);
  static std::vector<std::string> connectorsOf(const DisplayRegistry& displays);
  // Casts one more monitor; its index is its sighting's.
  // `carried`: what the cast it replaces knew, kept until the new cast tells its own.
  CastStart addCast(const std::string& connector, const Sighting* carried = nullptr);
  // Casts the monitors that came, ends the casts of those that went.
  void followDisplays();
  // `tell`: the answers follow (else they wait for the next news).
  void endCast(std::size_t index, bool tell = true);
  // Casts again the monitors whose first pointer picture never came (a few times each).
  void recastLostPictures();
  void seen(std::size_t cast, const CastCursorState& state);
  void castEnded(std::size_t cast, bool tell = true);
  // The live cast that saw the pointer last (`insideNow`: and still has it); -1 for none.
  int latestLocked(bool insideNow) const;
  // Follows the answered picture after a change; true when it is another than before.
  bool refreshLocked();
  void watch();

  const std::shared_ptr<DisplayRegistry> displays_;
  const std::string busAddress_;
  const std::string pipewireRemote_;
  const int wakeFd_;
  std::vector<Cast> casts_;
  std::vector<std::string> connectors_;
  std::map<std::string, int> recasts_;

  std::mutex mutex_;
  std::vector<Sighting> sightings_;
  std::uint64_t nextOrder_ = 1;
  std::uint64_t nextSerial_ = 1;
  std::optional<CursorImage> answered_;
  // The picture any cast sent last: the pointer's look on a monitor whose cast lost its own.
  std::optional<CursorImage> lastPicture_;
  const std::optional<CursorImage> hiddenLook_;

  CursorChangeRelay relay_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace tavrel
