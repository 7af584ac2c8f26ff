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

// ------------------------------------------------------------------ media asks, curtain and Fill the Screen asks, lists last sent

}  // namespace tavrel
