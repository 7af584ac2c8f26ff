#include "host/session/client_session.h"

#include <utility>

#include "base/check.h"

namespace tavrel {

ClientSession::ClientSession(HostClientID id, Executor& mainActor) : id_(id), mainActor_(&mainActor) {}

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

}  // namespace tavrel
