#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "core/models/capture_display_descriptor.h"
#include "core/logging/log_line_budget.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/client_capabilities.h"
#include "core/protocol/desk_wire.h"
#include "host/ports/host_client_id.h"
#include "host/ports/presence_services.h"
#include "host/ports/remote_path_records.h"

namespace tavrel {

// A Fill the Screen request kept until it can be served.
struct HeldFitScreenRequest {
  bool enabled = false;
  std::uint32_t pixelWidth = 0;
  std::uint32_t pixelHeight = 0;
  bool userInitiated = false;
  bool operator==(const HeldFitScreenRequest&) const = default;
};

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

  // The budget of the lines the client's messages cause: the session opens it around the
  // handling of each message, so a flood of valid messages writes a few lines and a count.
  // Shared so that a scope outlives a removal that happens inside it.
  static constexpr int messageLineBurst = 40;
  static constexpr double messageLineWindow = 10.0;
  class MessageLines : public TavrelLogSink::LineGate {
   public:
    MessageLines(HostClientID id, const Clock& clock) : id_(id), clock_(clock) {}
    ~MessageLines() override;
    bool admitLine() override;

   private:
    HostClientID id_;
    const Clock& clock_;
    LogLineBudget budget_{messageLineBurst, messageLineWindow};
  };
  const std::shared_ptr<MessageLines>& messageLines() const { return messageLines_; }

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
  // The capabilities as the client last sent them: the pipeline, made once the client is
  // cleared, starts from them.
  const std::optional<ClientCapabilities>& capabilities() const { return capabilities_; }
  void setCapabilities(std::optional<ClientCapabilities> caps) { capabilities_ = std::move(caps); }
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
  // The wishes the client's capabilities carried; each is consumed once the client is ready.
  bool audioAsk() const;
  void setAudioAsk(bool asks);
  bool micAsk() const;
  void setMicAsk(bool asks);
  bool cameraAsk() const;
  void setCameraAsk(bool asks);
  std::optional<bool> muteAsk() const;
  void setMuteAsk(std::optional<bool> ask);
  // Stays recorded after the client is ready.
  std::optional<bool> prefersCurtain() const;
  void setPrefersCurtain(std::optional<bool> prefers);
  const std::optional<ClientCapabilities::FitScreenAsk>& fitScreenAsk() const;
  void setFitScreenAsk(std::optional<ClientCapabilities::FitScreenAsk> ask);
  // The Mac's sound is streamed to the client.
  bool audioOn() const;
  void setAudioOn(bool on);
  // Its media path is blocked.
  bool mediaBlocked() const;
  void setMediaBlocked(bool blocked);
  // Its stream waits for a Fill the Screen display to land.
  bool holdsStreamForFit() const;
  void setHoldsStreamForFit(bool holds);
  // A Fill the Screen request kept until the client's LAN session is armed.
  const std::optional<HeldFitScreenRequest>& heldFitScreenRequest() const;
  void setHeldFitScreenRequest(std::optional<HeldFitScreenRequest> request);
  // A Fill the Screen request kept until the display change before it lands.
  const std::optional<HeldFitScreenRequest>& fitRequestHeldForReshape() const;
  void setFitRequestHeldForReshape(std::optional<HeldFitScreenRequest> request);
  // The display the client chose, kept while that display is away.
  std::optional<std::uint32_t> chosenDisplay() const;
  void setChosenDisplay(std::optional<std::uint32_t> displayID);
  // What was last sent to the client, so that an unchanged list is not sent again.
  const std::optional<std::vector<MacDisplayEntry>>& lastSentMacDisplays() const;
  void setLastSentMacDisplays(std::optional<std::vector<MacDisplayEntry>> entries);
  const std::optional<std::vector<CaptureDisplayDescriptor>>& lastSentDisplayList() const;
  void setLastSentDisplayList(std::optional<std::vector<CaptureDisplayDescriptor>> list);
  // The last logged split of the client's bitrate budget; empty when it is not split.
  const std::string& budgetShareLine() const;
  void setBudgetShareLine(std::string line);

 private:
  HostClientID id_;
  Executor* mainActor_;
  std::shared_ptr<MessageLines> messageLines_;
  std::optional<std::string> phoneEndpointID_;
  std::optional<std::string> displayName_;
  std::optional<ClientDeviceKind> deviceKind_;
  std::optional<ClientFeatures> features_;
  std::optional<ClientCapabilities> capabilities_;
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
  bool audioAsk_ = false;
  bool micAsk_ = false;
  bool cameraAsk_ = false;
  std::optional<bool> muteAsk_;
  std::optional<bool> prefersCurtain_;
  std::optional<ClientCapabilities::FitScreenAsk> fitScreenAsk_;
  bool audioOn_ = false;
  bool mediaBlocked_ = false;
  bool holdsStreamForFit_ = false;
  std::optional<HeldFitScreenRequest> heldFitScreenRequest_;
  std::optional<HeldFitScreenRequest> fitRequestHeldForReshape_;
  std::optional<std::uint32_t> chosenDisplay_;
  std::optional<std::vector<MacDisplayEntry>> lastSentMacDisplays_;
  std::optional<std::vector<CaptureDisplayDescriptor>> lastSentDisplayList_;
  std::string budgetShareLine_;
};

}  // namespace tavrel
