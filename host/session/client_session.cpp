#include "host/session/client_session.h"

#include <utility>

#include "base/check.h"

namespace tavrel {

ClientSession::ClientSession(HostClientID id, Executor& mainActor)
    : id_(id), mainActor_(&mainActor), messageLines_(std::make_shared<MessageLines>(id, mainActor.clock())) {}

bool ClientSession::MessageLines::admitLine() {
  const auto admission = budget_.admit(clock_.monotonicNow());
  if (admission.leftOut > 0) {
    TavrelLogSink::emit("TavrelMac:client=%@ %d more lines of its messages not logged", id_.shortID(),
                        admission.leftOut);
  }
  return admission.log;
}

ClientSession::MessageLines::~MessageLines() {
  if (const int leftOut = budget_.takeLeftOut(); leftOut > 0) {
    TavrelLogSink::emit("TavrelMac:client=%@ %d more lines of its messages not logged", id_.shortID(), leftOut);
  }
}

const std::optional<std::string>& ClientSession::phoneEndpointID() const {
  return phoneEndpointID_;
}

void ClientSession::setPhoneEndpointID(std::optional<std::string> endpointID) {
  requireOn(*mainActor_);
  phoneEndpointID_ = std::move(endpointID);
}

const std::optional<std::string>& ClientSession::displayName() const {
  return displayName_;
}

void ClientSession::setDisplayName(std::optional<std::string> name) {
  requireOn(*mainActor_);
  displayName_ = std::move(name);
}

std::optional<ClientDeviceKind> ClientSession::deviceKind() const {
  return deviceKind_;
}

void ClientSession::setDeviceKind(std::optional<ClientDeviceKind> kind) {
  requireOn(*mainActor_);
  deviceKind_ = kind;
}

const std::optional<ClientFeatures>& ClientSession::features() const {
  return features_;
}

void ClientSession::setFeatures(std::optional<ClientFeatures> features) {
  requireOn(*mainActor_);
  features_ = features;
}

bool ClientSession::hasFeature(ClientFeatures feature) const {
  return features_ && features_->contains(feature);
}

std::optional<double> ClientSession::connectedAt() const {
  return connectedAt_;
}

void ClientSession::setConnectedAt(std::optional<double> wallSeconds) {
  requireOn(*mainActor_);
  connectedAt_ = wallSeconds;
}

std::optional<SessionLogRecorderPort::Mark> ClientSession::logMark() const {
  return logMark_;
}

void ClientSession::setLogMark(std::optional<SessionLogRecorderPort::Mark> mark) {
  requireOn(*mainActor_);
  logMark_ = mark;
}

// ------------------------------------------------------------------ transport, handshake and authorisation

std::optional<ClientSession::PeerTransport> ClientSession::transport() const {
  return transport_;
}

void ClientSession::setTransport(std::optional<PeerTransport> transport) {
  requireOn(*mainActor_);
  transport_ = transport;
}

bool ClientSession::isAuthorized() const {
  return authorized_;
}

void ClientSession::setAuthorized(bool authorized) {
  requireOn(*mainActor_);
  authorized_ = authorized;
}

bool ClientSession::isVideoRouted() const {
  return videoRouted_;
}

void ClientSession::setVideoRouted(bool routed) {
  requireOn(*mainActor_);
  videoRouted_ = routed;
}

bool ClientSession::isLANUDPReady() const {
  return lanUDPReady_;
}

void ClientSession::setLANUDPReady(bool ready) {
  requireOn(*mainActor_);
  lanUDPReady_ = ready;
}

const std::shared_ptr<ClientSession::LANHandshakeState>& ClientSession::lanHandshake() const {
  return lanHandshake_;
}

void ClientSession::setLANHandshake(std::shared_ptr<LANHandshakeState> state) {
  requireOn(*mainActor_);
  lanHandshake_ = std::move(state);
}

bool ClientSession::isLinkProbing() const {
  return linkProbing_;
}

void ClientSession::setLinkProbing(bool probing) {
  requireOn(*mainActor_);
  linkProbing_ = probing;
}

const std::optional<RemotePathKind>& ClientSession::p2pPathKind() const {
  return p2pPathKind_;
}

void ClientSession::setP2PPathKind(std::optional<RemotePathKind> kind) {
  requireOn(*mainActor_);
  p2pPathKind_ = kind;
}

const std::shared_ptr<FileSendAcknowledgements>& ClientSession::fileSendAcks() const {
  return fileSendAcks_;
}

void ClientSession::setFileSendAcks(std::shared_ptr<FileSendAcknowledgements> book) {
  requireOn(*mainActor_);
  fileSendAcks_ = std::move(book);
}

// ------------------------------------------------------------------ media asks, curtain and Fill the Screen asks, lists last sent

bool ClientSession::audioAsk() const {
  return audioAsk_;
}

void ClientSession::setAudioAsk(bool asks) {
  requireOn(*mainActor_);
  audioAsk_ = asks;
}

bool ClientSession::micAsk() const {
  return micAsk_;
}

void ClientSession::setMicAsk(bool asks) {
  requireOn(*mainActor_);
  micAsk_ = asks;
}

bool ClientSession::cameraAsk() const {
  return cameraAsk_;
}

void ClientSession::setCameraAsk(bool asks) {
  requireOn(*mainActor_);
  cameraAsk_ = asks;
}

std::optional<bool> ClientSession::muteAsk() const {
  return muteAsk_;
}

void ClientSession::setMuteAsk(std::optional<bool> ask) {
  requireOn(*mainActor_);
  muteAsk_ = ask;
}

std::optional<bool> ClientSession::prefersCurtain() const {
  return prefersCurtain_;
}

void ClientSession::setPrefersCurtain(std::optional<bool> prefers) {
  requireOn(*mainActor_);
  prefersCurtain_ = prefers;
}

const std::optional<ClientCapabilities::FitScreenAsk>& ClientSession::fitScreenAsk() const {
  return fitScreenAsk_;
}

void ClientSession::setFitScreenAsk(std::optional<ClientCapabilities::FitScreenAsk> ask) {
  requireOn(*mainActor_);
  fitScreenAsk_ = ask;
}

bool ClientSession::audioOn() const {
  return audioOn_;
}

void ClientSession::setAudioOn(bool on) {
  requireOn(*mainActor_);
  audioOn_ = on;
}

bool ClientSession::mediaBlocked() const {
  return mediaBlocked_;
}

void ClientSession::setMediaBlocked(bool blocked) {
  requireOn(*mainActor_);
  mediaBlocked_ = blocked;
}

bool ClientSession::holdsStreamForFit() const {
  return holdsStreamForFit_;
}

void ClientSession::setHoldsStreamForFit(bool holds) {
  requireOn(*mainActor_);
  holdsStreamForFit_ = holds;
}

const std::optional<HeldFitScreenRequest>& ClientSession::heldFitScreenRequest() const {
  return heldFitScreenRequest_;
}

void ClientSession::setHeldFitScreenRequest(std::optional<HeldFitScreenRequest> request) {
  requireOn(*mainActor_);
  heldFitScreenRequest_ = request;
}

const std::optional<HeldFitScreenRequest>& ClientSession::fitRequestHeldForReshape() const {
  return fitRequestHeldForReshape_;
}

void ClientSession::setFitRequestHeldForReshape(std::optional<HeldFitScreenRequest> request) {
  requireOn(*mainActor_);
  fitRequestHeldForReshape_ = request;
}

std::optional<std::uint32_t> ClientSession::chosenDisplay() const {
  return chosenDisplay_;
}

void ClientSession::setChosenDisplay(std::optional<std::uint32_t> displayID) {
  requireOn(*mainActor_);
  chosenDisplay_ = displayID;
}

const std::optional<std::vector<MacDisplayEntry>>& ClientSession::lastSentMacDisplays() const {
  return lastSentMacDisplays_;
}

void ClientSession::setLastSentMacDisplays(std::optional<std::vector<MacDisplayEntry>> entries) {
  requireOn(*mainActor_);
  lastSentMacDisplays_ = std::move(entries);
}

const std::optional<std::vector<CaptureDisplayDescriptor>>& ClientSession::lastSentDisplayList() const {
  return lastSentDisplayList_;
}

void ClientSession::setLastSentDisplayList(std::optional<std::vector<CaptureDisplayDescriptor>> list) {
  requireOn(*mainActor_);
  lastSentDisplayList_ = std::move(list);
}

const std::string& ClientSession::budgetShareLine() const {
  return budgetShareLine_;
}

void ClientSession::setBudgetShareLine(std::string line) {
  requireOn(*mainActor_);
  budgetShareLine_ = std::move(line);
}

}  // namespace tavrel
