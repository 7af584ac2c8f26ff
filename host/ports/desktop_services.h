#pragma once

// What the session service uses of the desktop services: app actions, the backdrop cache,
// the two overlays, clipboard sync, file drop and power. The overlays run on the main actor.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"
#include "base/first_answer.h"
#include "base/uuid.h"
#include "core/models/client_capabilities.h"
#include "core/models/data_saver_mode.h"
#include "core/models/display_info.h"
#include "core/models/geometry.h"
#include "core/models/tavrel_message_enums.h"
#include "core/protocol/shared_file_chunk.h"
#include "core/protocol/tavrel_messages_file.h"
#include "host/ports/host_client_id.h"

namespace tavrel {
class PixelBuffer;

class HostAppActions {
 public:
  virtual ~HostAppActions() = default;
  virtual void perform(std::uint8_t rawAction, const std::string& bundleID, HostClientID client) = 0;
  std::function<bool()> isScreenLocked;
  std::function<void(HostClientID, const std::string& bundleID, const std::string& title, const std::string& reason)>
      report;
  std::function<void(const std::string& bundleID, bool launch)> activate;
};

// Encoded stills of one capture's display, for clients that keep a backdrop behind their
// peep. Thread-safe.
class HostBackdropCache {
 public:
  // What a still is made for: the client's data-saver mode and still format.
  struct Variant {
    DataSaverMode dataSaver = DataSaverMode::standard;
    BackdropFormats format = BackdropFormats::jpeg;
    bool operator==(const Variant&) const = default;
  };
  struct Snapshot {
    std::uint32_t generation = 0;  // one counter for the whole cache, the first still 1
    Bytes data;
    int pixelWidth = 0;
    int pixelHeight = 0;
    BackdropFormats format = BackdropFormats::jpeg;
    bool operator==(const Snapshot&) const = default;
  };
  struct Encoded {
    Snapshot snapshot;
    // The bytes equal the last snapshot of the same variant, which is returned as it was.
    bool unchanged = false;
    bool operator==(const Encoded&) const = default;
  };

  virtual ~HostBackdropCache() = default;
  // A still of `picture` (scaled down to at most 1280 pixels on its longer side in reduced
  // data-saver mode, 2560 otherwise); none when no picture could be made or encoded.
  virtual std::optional<Encoded> encode(const PixelBuffer& /*picture*/, const Variant& /*variant*/) {
    return std::nullopt;
  }
};

class CaptureRegionOverlayService {
 public:
  struct PeepOverlay {
    Point captureOrigin;
    Size captureSize;
    Point localOffset;
    Size visibleSize;
    Size capturePixels;
    std::string label;
    bool operator==(const PeepOverlay&) const = default;
  };
  virtual ~CaptureRegionOverlayService() = default;
  // Shows the listed displays' panes and hides every other pane.
  virtual void show(const std::vector<std::pair<DisplayInfo, std::vector<PeepOverlay>>>& panes) = 0;
  virtual void hideAll() = 0;
};

class CurtainOverlayService {
 public:
  struct Caption {
    std::vector<std::string> users;
    std::vector<std::string> heldFor;
    bool operator==(const Caption&) const = default;
  };
  virtual ~CurtainOverlayService() = default;
  virtual void show(std::uint32_t captureDisplay, bool liftsOnLocalUse, const Caption& caption) = 0;
  // Logs "TavrelMac curtain: hidden %@" when it was showing.
  virtual void hide() = 0;
  virtual bool isShowing() const = 0;
  // Why this host cannot hide its screen at all (no way to darken it, or none back for the
  // person at it); none where it can.
  virtual std::optional<std::string> unavailableReason() const { return std::nullopt; }
};

class PasteboardWatchPort {
 public:
  virtual ~PasteboardWatchPort() = default;
  virtual void ignoreOwnWrite() = 0;
  // Watches the general pasteboard, handing each change to `forward`; nothing when it already
  // watches.
  virtual void start(std::function<void()> /*forward*/) {}
  virtual void stop() = 0;
  // Puts text on the general pasteboard and records the change as its own, so it is not sent
  // back to the clients.
  virtual void writeLocally(const std::string& /*text*/) {}
  // The general pasteboard's change count now.
  virtual std::int64_t changeCount() { return 0; }
  // The files the general pasteboard names, in its order (existing local files and folders
  // only); read off the main actor, the answer settled from there.
  virtual FirstAnswer<std::vector<std::filesystem::path>> fileURLs() {
    FirstAnswer<std::vector<std::filesystem::path>> none{{}};
    none.settle({});
    return none;
  }
};

class ClipboardSyncServicePort {
 public:
  virtual ~ClipboardSyncServicePort() = default;
  std::function<void(const std::string&)> onOutboundText;
  virtual PasteboardWatchPort& watch() = 0;
  // The pasteboard changed: sends its text on to the clients.
  virtual void pasteboardChanged() {}
};

class FileDropService {
 public:
  virtual ~FileDropService() = default;
  std::function<std::optional<std::string>(HostClientID)> senderName;
  std::function<void(HostClientID, const Bytes&)> onClipboardImage;
  std::function<void(HostClientID, const std::string&)> onClipboardText;
  std::function<void(HostClientID, Uuid, FileTransferState, std::uint64_t, const std::string&)> onStatus;
  std::function<void(const std::filesystem::path&)> onSessionLogSaved;
  // A transfer ended with the reason (its lane closed).
  virtual void transferEnded(HostClientID client, Uuid transferID, const std::string& reason) = 0;
  // A file or session-log offer; `folder` is set for session logs only. The file name is one
  // safe path component by now.
  virtual void handleOffer(const msg::FileOffer& offer, HostClientID client,
                           const std::optional<std::filesystem::path>& folder, bool overLAN) = 0;
  // An offer of clipboard content (image, text or mirror).
  virtual void handlePasteOffer(const msg::FileOffer& offer, HostClientID client, bool overLAN) = 0;
  virtual void handleChunk(const msg::FileChunk& chunk, HostClientID client) = 0;
  // Any thread: a chunk of a file already arriving, at its next offset and within its size,
  // queued for the disk without the main actor; its bytes are moved out. False leaves the
  // chunk untouched for handleChunk (pastes, unknown transfers, faults, a disk far behind).
  // Chunks of one client come through one thread at a time, in order.
  virtual bool takeChunk(msg::FileChunk& /*chunk*/, HostClientID /*client*/) { return false; }
  // The same for a file lane's chunk whose bytes are a window onto the frame they arrived in:
  // taken, they are written from there.
  virtual bool takeLaneChunk(SharedFileChunk& /*chunk*/, HostClientID /*client*/) { return false; }
  // Any thread, when set before the first offer: the receiving statuses of a file, told by the
  // thread that took its chunks or, when its disk is far behind, by its writes; unset, they go
  // through onStatus on the main actor.
  std::function<void(HostClientID, Uuid, std::uint64_t)> onProgress;
  virtual void handleEnd(const msg::FileEnd& end, HostClientID client) = 0;
  // The client is gone: its incoming transfers and pastes are abandoned.
  virtual void peerDropped(HostClientID) {}
};

// The power operations: keeping the Mac and its display awake, lighting the display.
class HostPowerControl {
 public:
  virtual ~HostPowerControl() = default;
  // Blocks: the start of hosting runs it off the main actor.
  virtual std::optional<bool> readWakeOnNetwork() = 0;
  virtual bool isClamshellClosed() const = 0;
  // "TavrelMac:power keep-active ON (power=%@)" / "TavrelMac:power keep-active OFF"
  virtual void setKeepActive(bool on) = 0;
  // "TavrelMac:power display hold ON (a viewer is watching)"
  virtual void setViewerDisplayHold(bool on) = 0;
  // "TavrelMac:power display wake (%@)" or "TavrelMac:power display wake failed (%@) status=%d"
  virtual void wakeDisplay(const std::string& reason) = 0;
  // Injected input lights the display as "remote input", logging only a failure.
  virtual void wakeDisplayForRemoteInput() { wakeDisplay("remote input"); }
};

}  // namespace tavrel
