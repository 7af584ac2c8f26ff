#pragma once

#include <memory>
#include <set>
#include <string>

#include "host/ports/client_session_handlers_port.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

// Notes every event as "handlers.<event> <client>" and answers the fixed values a test sets.
class FakeClientSessionHandlers : public ClientSessionHandlersPort {
 public:
  ~FakeClientSessionHandlers() override;
  explicit FakeClientSessionHandlers(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}

  void lanGreeted(HostClientID c, const Bytes&) override { note("lanGreeted", c); }
  void udpVideoRouteReady(HostClientID c) override { note("udpVideoRouteReady", c); }
  void mediaPathBlocked(HostClientID c, const std::optional<std::string>& p) override {
    note("mediaPathBlocked", c, p.value_or("-"));
  }
  void micBundle(HostClientID c, const AudioBundle& b) override { note("micBundle", c, std::to_string(b.sequence)); }
  void cameraFrame(HostClientID c, const VideoFrameData&) override { note("cameraFrame", c); }
  void fileLaneClosed(HostClientID c, const std::vector<Uuid>& t, const std::string& r) override {
    note("fileLaneClosed", c, std::to_string(t.size()) + " " + r);
  }
  void armAuthorizationDeadline(HostClientID c) override { note("armAuthorizationDeadline", c); }
  void cameraReorderGap(HostClientID c) override { note("cameraReorderGap", c); }
  void linkStats(HostClientID c, const LinkStats&) override { note("linkStats", c); }
  void keyframeResolved(HostClientID c, double, bool delivered) override {
    note("keyframeResolved", c, delivered ? "delivered" : "refused");
  }
  void wireSurfaceCallbacks() override { journal_->note("handlers.wireSurfaceCallbacks"); }
  void clipboardOutbound(const std::string& text) override { journal_->note("handlers.clipboardOutbound " + text); }
  void pasteboardWritten() override { journal_->note("handlers.pasteboardWritten"); }
  Task<std::optional<FileSendStream>> openFileStream(HostClientID c, Uuid) override {
    note("openFileStream", c);
    return none();
  }
  void reshapeApplied(std::uint32_t id, const VirtualDisplayShape&) override {
    journal_->note("handlers.reshapeApplied " + std::to_string(id));
  }
  void fitScreenDisplaced(HostClientID c, const std::string& by) override { note("fitScreenDisplaced", c, by); }
  void fitScreenEnded(HostClientID c, std::optional<std::uint32_t>, std::optional<std::string>, std::uint32_t) override {
    note("fitScreenEnded", c);
  }
  void fitScreenLingerBegan() override { journal_->note("handlers.fitScreenLingerBegan"); }
  void headlessDisplayLost() override { journal_->note("handlers.headlessDisplayLost"); }
  void refreshSpareDisplayRows() override { journal_->note("handlers.refreshSpareDisplayRows"); }
  void broadcastTextFocus(bool focused) override {
    journal_->note(std::string("handlers.broadcastTextFocus ") + (focused ? "1" : "0"));
  }
  void updateTextFocusWatching() override { journal_->note("handlers.updateTextFocusWatching"); }
  void displayParametersChanged() override { journal_->note("handlers.displayParametersChanged"); }
  void willSleep() override { journal_->note("handlers.willSleep"); }
  void didWake() override { journal_->note("handlers.didWake"); }
  void displaysAsleep(bool asleep) override {
    journal_->note(std::string("handlers.displaysAsleep ") + (asleep ? "1" : "0"));
  }
  void audioFormat(HostClientID c, const AudioStreamFormat&) override { note("audioFormat", c); }
  void audioFailed(HostClientID c, const std::string& t) override { note("audioFailed", c, t); }
  void muteReleased(bool muted, const std::string& r) override {
    journal_->note(std::string("handlers.muteReleased ") + (muted ? "1 " : "0 ") + r);
  }
  void micOwnerChanged(std::optional<HostClientID> o) override { journal_->note("handlers.micOwnerChanged " + shortOf(o)); }
  void micFailed(HostClientID c, const std::string& t) override { note("micFailed", c, t); }
  void micSinkFailed(const std::string& t) override { journal_->note("handlers.micSinkFailed " + t); }
  void cameraOwnerChanged(std::optional<HostClientID> o) override {
    journal_->note("handlers.cameraOwnerChanged " + shortOf(o));
  }
  void cameraAllowedChanged(bool a) override { journal_->note(std::string("handlers.cameraAllowedChanged ") + (a ? "1" : "0")); }
  void cameraFailed(HostClientID c, const std::string& t) override { note("cameraFailed", c, t); }
  void cameraSinkFailed(const std::string& t) override { journal_->note("handlers.cameraSinkFailed " + t); }
  void cameraDemandChanged(bool d) override { journal_->note(std::string("handlers.cameraDemandChanged ") + (d ? "1" : "0")); }
  void cameraNeedsKeyframe() override { journal_->note("handlers.cameraNeedsKeyframe"); }
  void localCameraFrame(const std::shared_ptr<const PixelBuffer>&) override { journal_->note("handlers.localCameraFrame"); }
  void localCameraUnavailable(const std::string& t) override { journal_->note("handlers.localCameraUnavailable " + t); }
  bool wantsLocalArrival() override { return wantsArrival; }
  void updateLocalActivityWatch() override { journal_->note("handlers.updateLocalActivityWatch"); }
  void localActivity() override { journal_->note("handlers.localActivity"); }
  std::vector<HostPushRoute> pushRoutes() override { return routes; }
  void forwardingEnabledChanged() override { journal_->note("handlers.forwardingEnabledChanged"); }
  void forwardNotification(const HostNotification& n, const std::vector<HostPushRoute>&) override {
    journal_->note("handlers.forwardNotification " + n.title);
  }
  CurtainOverlayService::Caption curtainDeviceNames() override { return caption; }
  void suspendCurtain(const std::string& reason) override { journal_->note("handlers.suspendCurtain " + reason); }
  bool curtainEscapeKeyDown(std::uint32_t modifiers, std::string_view characters) override {
    journal_->note("handlers.curtainEscapeKeyDown " + std::to_string(modifiers) + " " + std::string(characters));
    return characters == "c";
  }
  void broadcastHostMuteState(bool muted, const std::string& reason) override {
    journal_->note(std::string("handlers.broadcastHostMuteState ") + (muted ? "1 " : "0 ") + reason);
  }
  std::optional<std::string> muteNoteText(const std::string& holder, bool muted) override {
    if (!muted || holder == "This Mac") return std::nullopt;
    return holder + " is keeping this computer silent. Using this computer gives its sound back.";
  }
  void sampleStatistics() override { journal_->note("handlers.sampleStatistics"); }
  void refreshCrossableDisplays() override { journal_->note("handlers.refreshCrossableDisplays"); }
  void refreshOverlay() override { journal_->note("handlers.refreshOverlay"); }
  void moveClient(HostClientID c, std::shared_ptr<HostCapturePort>, const std::string& reason) override {
    note("moveClient", c, reason);
  }
  void refreshPairingPayload() override { journal_->note("handlers.refreshPairingPayload"); }
  void handleClientCaps(const ClientCapabilities& caps, HostClientID c) override { note("handleClientCaps", c, caps.deviceName); }
  void handleLANSessionAck(HostClientID c, bool sealed) override {
    note("handleLANSessionAck", c, sealed ? "" : "plain");
  }
  void handlePairingHello(const msg::PairingHello&, HostClientID c) override { note("handlePairingHello", c); }
  void handlePairingConfirm(HostClientID c) override { note("handlePairingConfirm", c); }
  void setHostIdentity(const msg::SetHostIdentity& i, HostClientID c) override { note("setHostIdentity", c, i.name); }
  void receiveClipboardText(const std::string& t, HostClientID c) override { note("receiveClipboardText", c, t); }
  bool isUsedAsDisplay(HostClientID c) override { return usedAsDisplay.contains(c); }
  std::string holderKey(HostClientID c) override { return "holder-" + c.shortID(); }
  void setCurtain(bool on, const std::string& holder) override {
    journal_->note(std::string("handlers.setCurtain ") + (on ? "1 " : "0 ") + holder);
  }
  void setAudio(bool on, HostClientID c) override { note("setAudio", c, on ? "1" : "0"); }
  void setMicOrCamera(bool on, HostClientID c, MediaDevice d) override {
    note("setMicOrCamera", c, std::string(d == MediaDevice::microphone ? "mic " : "camera ") + (on ? "1" : "0"));
  }
  void setHostMute(bool on, const std::string& holder, const std::string& name) override {
    journal_->note(std::string("handlers.setHostMute ") + (on ? "1 " : "0 ") + holder + " " + name);
  }
  void handleFitScreenRequest(const msg::FitScreenRequest&, HostClientID c) override { note("handleFitScreenRequest", c); }
  void handleDisplayRequest(const TavrelMessage& m, HostClientID c) override {
    note("handleDisplayRequest", c, std::string(m.typeName()));
  }
  void handleDeskRequest(const TavrelMessage& m, HostClientID c) override {
    note("handleDeskRequest", c, std::string(m.typeName()));
  }
  void sendSelectedFiles(HostClientID c) override { note("sendSelectedFiles", c); }
  void sendDiagnosticsLog(HostClientID c) override { note("sendDiagnosticsLog", c); }
  void grantFileLane(HostClientID c) override { note("grantFileLane", c); }
  void sendInstalledApps(HostClientID c) override { note("sendInstalledApps", c); }
  void setLinkProbe(bool on, HostClientID c) override { note("setLinkProbe", c, on ? "1" : "0"); }
  void followActivatedApp(const std::string& b, HostClientID c, double after) override {
    note("followActivatedApp", c, b + " " + std::to_string(static_cast<int>(after)));
  }
  void refreshCursorWatch() override { journal_->note("handlers.refreshCursorWatch"); }
  void setPushToken(const std::string& token, bool production, const std::string& endpoint) override {
    journal_->note("handlers.setPushToken " + token + (production ? " production " : " sandbox ") + endpoint);
  }
  std::optional<Bytes> notificationKey(const std::string&) override { return key; }
  void clientRemoved(HostClientID c) override { note("clientRemoved", c); }
  void postConnectNotification() override { journal_->note("handlers.postConnectNotification"); }

  bool wantsArrival = false;
  std::set<HostClientID> usedAsDisplay;
  std::optional<Bytes> key;
  CurtainOverlayService::Caption caption;
  std::vector<HostPushRoute> routes;

 private:
  static Task<std::optional<FileSendStream>> none() { co_return std::nullopt; }
  static std::string shortOf(const std::optional<HostClientID>& c) { return c ? c->shortID() : "none"; }
  void note(const char* event, HostClientID c, const std::string& detail = {}) {
    journal_->note(std::string("handlers.") + event + " " + c.shortID() + (detail.empty() ? "" : " " + detail));
  }
  std::shared_ptr<NeighbourJournal> journal_;
};

}  // namespace tavrel::testing
