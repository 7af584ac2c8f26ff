#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/executor.h"
#include "base/timer.h"
#include "core/models/geometry.h"
#include "core/models/mac_cursor_shape.h"
#include "host/ports/client_services.h"
#include "platform/cursor/cursor_source.h"

namespace tavrel {

// What the cursor service asks input injection about a client's pointer messages.
struct CursorInputLedger {
  // Whether the client's own input put the pointer at this global point within `within`
  // seconds (to `tolerance` points).
  std::function<bool(HostClientID, Point, double within, double tolerance)> wasInjectedRecently;
  // The pointer is at this global point now, not where the client's relative moves left it:
  // answers the last pointer message of the client that was applied.
  std::function<std::uint32_t(Point, HostClientID)> adoptCursorLocation;
  // The last pointer message of the client that was applied (0: none).
  std::function<std::uint32_t(HostClientID)> lastSequence;
};

// The pointer for clients that draw it themselves: while a client's capture leaves the pointer
// out of the picture, the client is sent the pointer's image (`cursorShape`), whether it shows
// (`localCursorState`) and where it is on the client's display (`cursorPosition`, with the last
// of the client's pointer messages that was applied, so the client can replay the moves the
// host has not seen yet).
//
// A shape's identifier is taken from its look (image, hot spot and scale), so a shape seen
// again keeps its identifier and a client that holds its image is sent a reference without it.
// The last 32 shapes are held for clients that ask for one again. The watch (the desktop's
// shape notices and the pointer's place 60 times a second) runs while some client draws the
// pointer itself.
//
// Main actor only.
class LocalCursorService final : public HostCursorService,
                                 public std::enable_shared_from_this<LocalCursorService> {
 public:
  static constexpr double kWatchInterval = 1.0 / 60;
  static constexpr std::size_t kHeldShapes = 32;
  // A place the client's own input made within this time and distance is its echo.
  static constexpr double kEchoWindow = 0.35;
  static constexpr double kEchoTolerance = 1.0;

  struct Environment {
    Executor& main;
    std::shared_ptr<CursorSource> source;
    CursorInputLedger input;
  };

  static std::shared_ptr<LocalCursorService> make(Environment environment);
  ~LocalCursorService() override;

  // The shape of an image, its identifier taken from its look; none when it is not a sane
  // cursor (empty, over 256 points on a side) or cannot be written as PNG.
  static std::optional<MacCursorShape> shapeOf(const CursorImage& image);

  void setWanted(bool wanted, HostClientID client, std::optional<std::uint16_t> desk) override;
  void sendPosition(HostClientID client) override;
  void sendShape(std::uint64_t shapeID, HostClientID client) override;
  std::set<HostClientID> peersWantingLocalCursor() const override;
  bool refreshCurrentShape() override;
  bool knows(HostClientID client) const override;
  void setDrawLocally(bool drawLocally, HostClientID client) override;
  void sendState(HostClientID client) override;
  void updateWatch() override;
  void peerDropped(HostClientID client) override;

  bool isWatching() const { return watching_; }
  // The shape held as the pointer's now, with its image.
  std::optional<MacCursorShape> currentShape() const;

 private:
  struct Peer {
    bool wants = false;
    bool drawLocally = false;
    std::optional<std::uint16_t> desk;
    // What was last sent: the state, the shape, the place and the acknowledged message.
    std::optional<msg::LocalCursorState> sentState;
    std::optional<std::uint64_t> sentShape;
    std::optional<std::pair<Point, std::uint32_t>> sentPosition;
    std::optional<Point> sentPlace;  // the global place the last told one came from
    // The shapes whose image the client was sent.
    std::set<std::uint64_t> imagesSent;
  };
  struct Current {
    std::uint64_t serial = 0;
    MacCursorShape shape;
    bool visible = true;
  };

  explicit LocalCursorService(Environment environment);
  // Reads the desktop's pointer image; answers whether the shape (or its visibility) changed.
  bool readShape();
  void shapeChanged();
  void tick();
  void deliverShape(HostClientID id, Peer& peer);
  void sendPosition(HostClientID id, Peer& peer, bool always);
  void sendPosition(HostClientID id, Peer& peer, Point place, bool always);
  // Where the client is told the pointer is: its display's place and the acknowledged message.
  std::optional<std::pair<Point, std::uint32_t>> positionFor(HostClientID id, Point global);
  void sendMessage(const TavrelMessage& message, HostClientID id, bool deskScoped);
  void hold(const MacCursorShape& shape);
  const MacCursorShape* held(std::uint64_t id) const;

  Executor& main_;
  std::shared_ptr<CursorSource> source_;
  CursorInputLedger input_;
  std::map<HostClientID, Peer> peers_;
  std::optional<Current> current_;
  std::deque<MacCursorShape> held_;
  bool watching_ = false;
  RepeatingTimer timer_;
};

}  // namespace tavrel
