#pragma once

// Desktop services a host without them yet still owns: app and window actions are refused
// with a reason the client is told, the curtain and the capture outlines never show, and the
// machine's power is left as it is.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/logging/tavrel_log_sink.h"
#include "host/ports/desktop_services.h"
#include "host/ports/input_services.h"

namespace tavrel {

inline constexpr std::string_view kNotAvailableOnThisHost = "not available on this host";

class UnavailableAppActions final : public HostAppActions {
 public:
  void perform(std::uint8_t, const std::string& bundleID, HostClientID client) override {
    if (report) report(client, bundleID, "", std::string(kNotAvailableOnThisHost));
  }
};

class UnavailableWindowActions final : public HostWindowActionsPort {
 public:
  void perform(const msg::WindowAction&, HostClientID client) override {
    if (report) report(client, "", "", std::string(kNotAvailableOnThisHost));
  }
};

class UnavailableTextInputFocus final : public TextInputFocusServicePort {
 public:
  bool isFocused() const override { return false; }
  void announceCurrent() override {}
  void stop() override {}
};

class UnavailableBackdropCache final : public HostBackdropCache {};

class UnavailableCaptureRegionOverlay final : public CaptureRegionOverlayService {
 public:
  void show(const std::vector<std::pair<DisplayInfo, std::vector<PeepOverlay>>>&) override {}
  void hideAll() override {}
};

class UnavailableCurtainOverlay final : public CurtainOverlayService {
 public:
  explicit UnavailableCurtainOverlay(std::string reason = "the curtain is not available on this host")
      : reason_(std::move(reason)) {}
  // Said once, not on every refresh of the curtain's state.
  void show(std::uint32_t, bool, const Caption&) override {
    if (told_.exchange(true)) return;
    TavrelLogSink::emit("TavrelMac curtain: not shown — %@", reason_);
  }
  void hide() override {}
  bool isShowing() const override { return false; }
  std::optional<std::string> unavailableReason() const override { return reason_; }

 private:
  const std::string reason_;
  std::atomic<bool> told_{false};
};

class UnavailablePasteboardWatch final : public PasteboardWatchPort {
 public:
  void ignoreOwnWrite() override {}
  void stop() override {}
};

class UnavailableClipboardSync final : public ClipboardSyncServicePort {
 public:
  PasteboardWatchPort& watch() override { return watch_; }

 private:
  UnavailablePasteboardWatch watch_;
};

class UnavailablePowerControl final : public HostPowerControl {
 public:
  std::optional<bool> readWakeOnNetwork() override { return std::nullopt; }
  bool isClamshellClosed() const override { return false; }
  void setKeepActive(bool) override {}
  void setViewerDisplayHold(bool) override {}
  // No way to light the display here: said once, not as a failure on every disconnect.
  void wakeDisplay(const std::string& reason) override {
    if (toldUnavailable_.exchange(true)) return;
    TavrelLogSink::emit("TavrelMac:power display wake is not available on this host (first asked for: %@)", reason);
  }

 private:
  std::atomic<bool> toldUnavailable_{false};
};

}  // namespace tavrel
