#pragma once

#include <optional>
#include <string>

#include "base/executor.h"
#include "core/models/client_capabilities.h"
#include "host/ports/host_client_id.h"
#include "host/ports/presence_services.h"

namespace tavrel {

// Everything the session knows of one client, from its transport's report to its removal.
// The session service keeps one of these per client identifier and destroys it on removal,
// so nothing of the client outlives it.
//
// Main actor only. An unset field is a fact not yet learned: the client has not said it, or
// removal has already forgotten it (removal forgets in steps, as other services are told).
class ClientSession {
 public:
  ClientSession(HostClientID id, Executor& mainActor);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  HostClientID id() const { return id_; }

  // --- Identity: what the client said of itself, and when it was admitted.
  const std::optional<std::string>& phoneEndpointID() const;
  void setPhoneEndpointID(std::optional<std::string> endpointID);
  const std::optional<std::string>& displayName() const;
  void setDisplayName(std::optional<std::string> name);
  std::optional<ClientDeviceKind> deviceKind() const;
  void setDeviceKind(std::optional<ClientDeviceKind> kind);
  const std::optional<ClientFeatures>& features() const;
  void setFeatures(std::optional<ClientFeatures> features);
  // False while the client has not announced its features.
  bool hasFeature(ClientFeatures feature) const;
  std::optional<double> connectedAt() const;
  void setConnectedAt(std::optional<double> wallSeconds);
  std::optional<SessionLogRecorderPort::Mark> logMark() const;
  void setLogMark(std::optional<SessionLogRecorderPort::Mark> mark);

  // --- Transport, handshake and authorisation.

  // --- Media asks, curtain and Fill the Screen asks, lists last sent.

 private:
  HostClientID id_;
  Executor* mainActor_;
  std::optional<std::string> phoneEndpointID_;
  std::optional<std::string> displayName_;
  std::optional<ClientDeviceKind> deviceKind_;
  std::optional<ClientFeatures> features_;
  std::optional<double> connectedAt_;
  std::optional<SessionLogRecorderPort::Mark> logMark_;

  // Transport, handshake and authorisation.

  // Media asks, curtain and Fill the Screen asks, lists last sent.
};

}  // namespace tavrel
