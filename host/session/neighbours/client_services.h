#pragma once

// What the session service uses of the client services: front applications, cursor, client
// logs, context menus, the clipboard mirror lane, file sends and the display fade.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "core/models/geometry.h"
#include "core/models/host_app_entry.h"
#include "core/protocol/file_send_stream.h"
#include "core/protocol/tavrel_message.h"
#include "host/session/host_client_id.h"

namespace tavrel::neighbour {

using SendToClient = std::function<void(const TavrelMessage&, HostClientID)>;

class HostFrontmostAppMonitor {
 public:
  virtual ~HostFrontmostAppMonitor() = default;
  std::function<void(const std::vector<HostAppEntry>&, const std::string& frontmostBundleID)> onChange;
  std::function<void(const std::vector<HostAppEntry>&)> onRunningChange;
  virtual std::string frontmostBundleID() const = 0;
  // "TavrelMac:apps monitor start n=%d front=%@"
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void activate(const std::string& bundleID, bool launch) = 0;
};

class HostCursorService {
 public:
  virtual ~HostCursorService() = default;
  SendToClient send;
  std::function<std::optional<Rect>(HostClientID)> displayBounds;
};

class HostClientLogCollector {
 public:
  virtual ~HostClientLogCollector() = default;
  SendToClient send;
  // Keeps the newest 10 ".log" files in the folder and removes stale ".part" pieces.
  virtual void prune(const std::filesystem::path& folder) = 0;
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
};

// The clipboard mirror lane and the file sender share their shape.
class HostFileLaneSender {
 public:
  virtual ~HostFileLaneSender() = default;
  std::function<void(HostClientID, const TavrelMessage&)> onControl;
  std::function<Task<std::optional<FileSendStream>>(HostClientID, Uuid transferID)> openStream;
};

class HostClipboardMirrorLane : public HostFileLaneSender {};
class HostFileSendService : public HostFileLaneSender {};

class HostDisplayFade {
 public:
  virtual ~HostDisplayFade() = default;
};

}  // namespace tavrel::neighbour
