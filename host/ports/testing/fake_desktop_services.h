#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "core/logging/tavrel_log_sink.h"
#include "host/ports/desktop_services.h"
#include "platform/video/pixel_buffer.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

class FakeHostAppActions : public HostAppActions {
 public:
  ~FakeHostAppActions() override;
  explicit FakeHostAppActions(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void perform(std::uint8_t rawAction, const std::string& bundleID, HostClientID client) override {
    journal_->note("appActions.perform " + std::to_string(rawAction) + " " + bundleID + " " + client.shortID());
  }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};
// Stands in for the desktop services' still encoder: the "still" of a picture is a sparse
// sample of its luma plane behind a format tag, so equal pictures give equal bytes and a
// changed one different bytes. Keeps the cache's rules: one generation counter, the last
// snapshot per variant returned unchanged for identical bytes. Thread-safe.
class FakeHostBackdropCache : public HostBackdropCache {
 public:
  ~FakeHostBackdropCache() override;
  std::optional<Encoded> encode(const PixelBuffer& picture, const Variant& variant) override {
    std::lock_guard lock(mutex_);
    ++encodes_;
    if (failing_) return std::nullopt;
    Bytes data(variant.format == BackdropFormats::heic ? Bytes{'h'} : Bytes{'j'});
    for (int y = 0; y < picture.height(); y += 8) {
      for (int x = 0; x < picture.width(); x += 8) data.push_back(picture.plane(0)[y * picture.stride(0) + x]);
    }
    for (auto& [stored, snapshot] : snapshots_) {
      if (stored == variant && snapshot.data == data) return Encoded{snapshot, true};
    }
    Snapshot snapshot{++generation_, std::move(data), picture.width(), picture.height(), variant.format};
    std::erase_if(snapshots_, [&](const auto& entry) { return entry.first == variant; });
    snapshots_.emplace_back(variant, snapshot);
    return Encoded{snapshot, false};
  }
  void setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  int encodes() const {
    std::lock_guard lock(mutex_);
    return encodes_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t generation_ = 0;
  std::vector<std::pair<Variant, Snapshot>> snapshots_;
  int encodes_ = 0;
  bool failing_ = false;
};

class FakeCaptureRegionOverlayService : public CaptureRegionOverlayService {
 public:
  ~FakeCaptureRegionOverlayService() override;
  explicit FakeCaptureRegionOverlayService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void show(const std::vector<std::pair<DisplayInfo, std::vector<PeepOverlay>>>& panes) override {
    journal_->note("overlay.show " + std::to_string(panes.size()));
    shown = panes;
  }
  void hideAll() override {
    journal_->note("overlay.hideAll");
    shown.clear();
  }
  std::vector<std::pair<DisplayInfo, std::vector<PeepOverlay>>> shown;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeCurtainOverlayService : public CurtainOverlayService {
 public:
  ~FakeCurtainOverlayService() override;
  explicit FakeCurtainOverlayService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void show(std::uint32_t captureDisplay, bool liftsOnLocalUse, const Caption& caption) override {
    journal_->note("curtain.show " + std::to_string(captureDisplay) + (liftsOnLocalUse ? " lifts" : ""));
    showing = true;
    lastCaption = caption;
  }
  void hide() override {
    journal_->note("curtain.hide");
    if (!showing) return;
    showing = false;
    TavrelLogSink::emit("TavrelMac curtain: hidden %@", std::string("by the session"));
  }
  bool isShowing() const override { return showing; }
  std::optional<std::string> unavailableReason() const override { return unavailable; }

  bool showing = false;
  Caption lastCaption;
  // Why it cannot show at all; none: it can.
  std::optional<std::string> unavailable;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakePasteboardWatch : public PasteboardWatchPort {
 public:
  ~FakePasteboardWatch() override;
  explicit FakePasteboardWatch(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void ignoreOwnWrite() override { journal_->note("pasteboard.ignoreOwnWrite"); }
  void start(std::function<void()> forward) override {
    journal_->note("pasteboard.start");
    this->forward = std::move(forward);
  }
  void stop() override {
    journal_->note("pasteboard.stop");
    forward = nullptr;
  }
  void writeLocally(const std::string& text) override {
    journal_->note("pasteboard.writeLocally " + std::to_string(text.size()));
    written.push_back(text);
  }
  std::int64_t changeCount() override { return count; }
  FirstAnswer<std::vector<std::filesystem::path>> fileURLs() override {
    journal_->note("pasteboard.fileURLs");
    FirstAnswer<std::vector<std::filesystem::path>> answer{{}};
    answer.settle(files);
    return answer;
  }
  std::function<void()> forward;
  std::vector<std::string> written;
  // What another program copied: the count and the files it names.
  std::int64_t count = 0;
  std::vector<std::filesystem::path> files;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeClipboardSyncService : public ClipboardSyncServicePort {
 public:
  ~FakeClipboardSyncService() override;
  explicit FakeClipboardSyncService(std::shared_ptr<NeighbourJournal> journal) : watch_(std::move(journal)) {}
  PasteboardWatchPort& watch() override { return watch_; }
  FakePasteboardWatch& fakeWatch() { return watch_; }

 private:
  FakePasteboardWatch watch_;
};

class FakeFileDropService : public FileDropService {
 public:
  ~FakeFileDropService() override;
  explicit FakeFileDropService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void transferEnded(HostClientID client, Uuid transferID, const std::string& reason) override {
    journal_->note("fileDrop.transferEnded " + client.shortID() + " " + transferID.uuidString() + " " + reason);
  }
  void handleOffer(const msg::FileOffer& offer, HostClientID client, const std::optional<std::filesystem::path>& folder,
                   bool overLAN) override {
    journal_->note("fileDrop.handleOffer " + client.shortID() + " " + offer.fileName + (folder ? " folder" : "") +
                   (overLAN ? " lan" : ""));
  }
  void handlePasteOffer(const msg::FileOffer& offer, HostClientID client, bool overLAN) override {
    journal_->note("fileDrop.handlePasteOffer " + client.shortID() + " " + offer.fileName + (overLAN ? " lan" : ""));
  }
  void handleChunk(const msg::FileChunk& chunk, HostClientID client) override {
    journal_->note("fileDrop.handleChunk " + client.shortID() + " " + std::to_string(chunk.offset));
  }
  void handleEnd(const msg::FileEnd&, HostClientID client) override { journal_->note("fileDrop.handleEnd " + client.shortID()); }
  void peerDropped(HostClientID client) override { journal_->note("fileDrop.peerDropped " + client.shortID()); }
  // Off by default: every chunk then takes the main actor's road.
  bool takeChunk(msg::FileChunk& chunk, HostClientID client) override {
    if (!takesChunks) return false;
    const Bytes bytes = std::move(chunk.bytes);
    journal_->note("fileDrop.takeChunk " + client.shortID() + " " + std::to_string(chunk.offset) + " " +
                   std::to_string(bytes.size()));
    return true;
  }
  bool takeLaneChunk(SharedFileChunk& chunk, HostClientID client) override {
    if (!takesChunks) return false;
    const ByteBuffer bytes = std::move(chunk.bytes);
    journal_->note("fileDrop.takeLaneChunk " + client.shortID() + " " + std::to_string(chunk.offset) + " " +
                   std::to_string(bytes.size()));
    return true;
  }
  std::atomic<bool> takesChunks{false};

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostPowerControl : public HostPowerControl {
 public:
  ~FakeHostPowerControl() override;
  explicit FakeHostPowerControl(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  std::optional<bool> readWakeOnNetwork() override { return wakeOnNetwork; }
  bool isClamshellClosed() const override { return clamshellClosed; }
  void setKeepActive(bool on) override {
    journal_->note(std::string("power.setKeepActive ") + (on ? "1" : "0"));
    if (on) {
      TavrelLogSink::emit("TavrelMac:power keep-active ON (power=%@)", std::string("AC"));
    } else {
      TavrelLogSink::emit("TavrelMac:power keep-active OFF");
    }
  }
  void setViewerDisplayHold(bool on) override {
    journal_->note(std::string("power.setViewerDisplayHold ") + (on ? "1" : "0"));
    if (on && !displayHeld) TavrelLogSink::emit("TavrelMac:power display hold ON (a viewer is watching)");
    displayHeld = on;
  }
  void wakeDisplay(const std::string& reason) override {
    journal_->note("power.wakeDisplay " + reason);
    if (wakeStatus == 0) {
      TavrelLogSink::emit("TavrelMac:power display wake (%@)", reason);
    } else {
      TavrelLogSink::emit("TavrelMac:power display wake failed (%@) status=%d", reason, wakeStatus);
    }
  }

  std::optional<bool> wakeOnNetwork;
  bool clamshellClosed = false;
  bool displayHeld = false;
  int wakeStatus = 0;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

}  // namespace tavrel::testing
