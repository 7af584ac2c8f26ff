#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "core/models/client_capabilities.h"
#include "host/ports/host_client_id.h"
#include "host/ports/presence_services.h"
#include "host/ports/remote_path_records.h"

namespace tavrel {

class FileSendAcknowledgements;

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
  // The transport that carries the client: a tag the session switches on.
  enum class PeerTransport { lan, p2p };
  // What other threads may know of the client: how it is carried and whether it is admitted.
  struct Route {
    std::optional<PeerTransport> transport;
    bool authorized = false;
    bool operator==(const Route&) const = default;
  };
  // The LAN handshake in progress; released on the main actor.
  struct LANHandshakeState {
    Bytes nonce;
    std::optional<Bytes> phoneEphPublic;
    bool acceptSent = false;
    std::optional<TimerHandle> timeoutWork;
  };
  // The transport and the authorisation change through the session service, which keeps the
  // copy other threads read in step (HostSessionService::setPeerTransport, setPeerAuthorized).
  std::optional<PeerTransport> transport() const;
  void setTransport(std::optional<PeerTransport> transport);
  bool isAuthorized() const;
  void setAuthorized(bool authorized);
  Route route() const { return {transport_, authorized_}; }
  // The video route is set up; a LAN client's UDP route reported ready.
  bool isVideoRouted() const;
  void setVideoRouted(bool routed);
  bool isLANUDPReady() const;
  void setLANUDPReady(bool ready);
  const std::shared_ptr<LANHandshakeState>& lanHandshake() const;
  void setLANHandshake(std::shared_ptr<LANHandshakeState> state);
  // The client asked for link probes.
  bool isLinkProbing() const;
  void setLinkProbing(bool probing);
  // A peer-to-peer client's path as its transport last reported it.
  const std::optional<RemotePathKind>& p2pPathKind() const;
  void setP2PPathKind(std::optional<RemotePathKind> kind);
  // The book of what the client acknowledged of the files sent to it over LAN.
  const std::shared_ptr<FileSendAcknowledgements>& fileSendAcks() const;
  void setFileSendAcks(std::shared_ptr<FileSendAcknowledgements> book);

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
  std::optional<PeerTransport> transport_;
  bool authorized_ = false;
  bool videoRouted_ = false;
  bool lanUDPReady_ = false;
  std::shared_ptr<LANHandshakeState> lanHandshake_;
  bool linkProbing_ = false;
  std::optional<RemotePathKind> p2pPathKind_;
  std::shared_ptr<FileSendAcknowledgements> fileSendAcks_;

  // Media asks, curtain and Fill the Screen asks, lists last sent.
};

}  // namespace tavrel
