#pragma once

// What the session service uses of the client services: front applications, cursor, client
// logs, context menus, the clipboard mirror lane, file sends and the display fade.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/first_answer.h"
#include "base/task.h"
#include "core/models/geometry.h"
#include "core/models/host_app_entry.h"
#include "core/protocol/file_send_stream.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/host_client_id.h"

namespace tavrel {

using SendToClient = std::function<void(const TavrelMessage&, HostClientID)>;

class HostFrontmostAppMonitor {
 public:
  virtual ~HostFrontmostAppMonitor() = default;
  std::function<void(const std::vector<HostAppEntry>&, const std::string& frontmostBundleID)> onChange;
  std::function<void(const std::vector<HostAppEntry>&)> onRunningChange;
  virtual std::string frontmostBundleID() const = 0;
  // The apps the client's app switcher shows, the Dock's apps and the running apps.
  virtual std::vector<HostAppEntry> appList() const { return {}; }
  virtual std::vector<HostAppEntry> dockApps() const { return {}; }
  virtual std::vector<HostAppEntry> runningApps() const { return {}; }
  // "TavrelMac:apps monitor start n=%d front=%@"
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void activate(const std::string& bundleID, bool launch) = 0;
  // The app's icon as PNG at the size clients show (hostAppIconPixels); empty when it has
  // none. Answered later, as drawing it reads files.
  virtual FirstAnswer<Bytes> iconPNG(const std::string& bundleID) = 0;
  virtual bool isRunning(const std::string& bundleID) const = 0;
  // The front application's name as people see it; none when no application is in front.
  virtual std::optional<std::string> frontmostAppName() const { return std::nullopt; }
  // The applications installed on this machine. Reads files: never on the main actor.
  virtual std::vector<HostAppEntry> installedApps() { return {}; }
};

class HostCursorService {
 public:
  virtual ~HostCursorService() = default;
  SendToClient send;
  std::function<std::optional<Rect>(HostClientID)> displayBounds;
  // For a desk's pipeline identifier, the client that owns the desk; none for a client's own
  // view. A cursor image is no desk's message: it goes to the owner.
  std::function<std::optional<HostClientID>(HostClientID)> deskOwner;
  virtual void setWanted(bool wanted, HostClientID client, std::optional<std::uint16_t> desk) = 0;
  virtual void sendPosition(HostClientID client) = 0;
  virtual void sendShape(std::uint64_t shapeID, HostClientID client) = 0;

  // The clients that asked to draw the cursor themselves.
  virtual std::set<HostClientID> peersWantingLocalCursor() const { return {}; }
  // Whether a current cursor shape is held (read once from the system when none is).
  virtual bool refreshCurrentShape() { return false; }
  // Whether the client is known to the service at all.
  virtual bool knows(HostClientID) const { return false; }
  // The client's capture leaves the cursor out (true): it is sent shape and position.
  virtual void setDrawLocally(bool, HostClientID) {}
  // Sends the client its local-cursor state when it changed.
  virtual void sendState(HostClientID) {}
  // Runs the cursor watch while any client draws the cursor itself.
  virtual void updateWatch() {}
  // The client is gone: its cursor watch and wishes are forgotten.
  virtual void peerDropped(HostClientID) {}
};

class HostClientLogCollector {
 public:
  virtual ~HostClientLogCollector() = default;
  SendToClient send;
  // Keeps the newest 10 ".log" files in the folder and removes stale ".part" pieces.
  virtual void prune(const std::filesystem::path& folder) = 0;
  // The folder this connection asked session logs into, if it asked.
  virtual std::optional<std::filesystem::path> askedFolder(HostClientID client) = 0;
  // The client is gone: a collection still waiting for its logs is cancelled and the folder it
  // was asked into forgotten.
  virtual void forget(HostClientID) {}
  // The client is ready: its session logs are asked for after a while (the client's logs land
  // in the folder of its device label).
  virtual void scheduleCollection(HostClientID, const std::string& /*deviceLabel*/) {}
  // Asks the client for its session logs at once.
  virtual void collectNow(HostClientID, const std::string& /*deviceLabel*/) {}
};

// The last client pointer press that may open a context menu.
struct HostContextMenuArm {
  std::mutex lock;
  std::optional<HostClientID> peer;
  double stampedAt = 0;
};

class HostContextMenuService {
 public:
  virtual ~HostContextMenuService() = default;
  SendToClient send;
  std::function<bool()> isScreenLocked;
  virtual void stopAll() = 0;
  virtual void setEnabled(bool enabled, HostClientID client) = 0;
  virtual void press(std::uint32_t token, const std::vector<std::uint16_t>& path,
                     const std::vector<std::string>& titles, HostClientID client) = 0;
  virtual void dismiss(std::uint32_t token, HostClientID client) = 0;
  // The client is gone: a menu it has open is dismissed.
  virtual void peerDropped(HostClientID) {}
};

// The clipboard mirror lane and the file sender share their shape.
class HostFileLaneSender {
 public:
  virtual ~HostFileLaneSender() = default;
  std::function<void(HostClientID, const TavrelMessage&)> onControl;
  std::function<Task<std::optional<FileSendStream>>(HostClientID, Uuid transferID)> openStream;
  // A client's status of one of this sender's transfers; false when the transfer is not its.
  virtual bool noteStatus(const msg::FileStatus& status, Uuid transferID, HostClientID client) = 0;
  // The client is gone: its sends stop.
  virtual void peerDropped(HostClientID) {}
};

class HostClipboardMirrorLane : public HostFileLaneSender {
 public:
  // Queues the text for the client's lane, replacing a text of that client still waiting.
  virtual void mirror(const std::string& /*text*/, HostClientID /*client*/) {}
};
class HostFileSendServicePort : public HostFileLaneSender {
 public:
  // Sends the files to the client one after another; refused while a send to that client is
  // still going.
  virtual void send(const std::vector<std::filesystem::path>&, HostClientID, FileOfferPurpose) {}
  // Whether a send to the client is still going.
  virtual bool isSending(HostClientID) const { return false; }
};

class HostDisplayFade {
 public:
  virtual ~HostDisplayFade() = default;
  // Fades every display to black and holds a reservation; only logs "fade extend" when faded.
  virtual void fadeOut(const std::string& /*reason*/) {}
  // Fades back in when a reservation is held; nothing otherwise.
  virtual void fadeIn() {}
};

}  // namespace tavrel
