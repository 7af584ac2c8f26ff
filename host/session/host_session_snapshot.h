#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/models/capture_display_descriptor.h"
#include "core/models/connection_state.h"
#include "core/models/host_app_entry.h"
#include "core/protocol/desk_wire.h"
#include "host/ports/host_client_id.h"
#include "host/ports/session_p2p_transport.h"
#include "host/session/host_session_service.h"
#include "host/ports/presence_services.h"
#include "host/ports/remote_path_records.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

// What the windows show of the session, copied at one moment on the main actor: the status,
// the devices, pairing, the settings the windows switch, the permissions, the media set-up and
// the live figures. The windows read the session through this record alone (and learn of a
// change through HostSessionService::observeSnapshot), and change it only through the
// service's typed calls; the record holds no key or token of a device.
struct HostSessionSnapshot {
  using LiveSession = HostSessionService::LiveSession;
  using ConnectionHealth = HostSessionService::ConnectionHealth;
  using MediaInUse = HostSessionService::MediaInUse;
  using NearbyPairingPrompt = HostSessionService::NearbyPairingPrompt;
  using NotificationAuthorization = HostSessionService::NotificationAuthorization;

  // ------------------------------------------------------------------------ status
  bool isRunning = false;
  ConnectionState connectionState = ConnectionState::disconnected();
  ConnectionHealth health;
  std::string statusHeadline;
  HostStatusPresentation::Snapshot status;
  // The authorised devices in list order, and what each one uses now.
  std::vector<LiveSession> authorized;
  std::map<HostClientID, MediaInUse> mediaInUse;
  bool anyPeerAuthorized = false;

  // ------------------------------------------------------------------------ devices and pairing
  std::vector<TrustedPhoneStore::Entry> trustedPhones;  // without push tokens and keys
  bool hasRemoteDevice = false;
  bool pairingEnrollmentActive = false;
  std::optional<std::string> pairingPayload;
  std::optional<double> pairingArmedUntil;  // wall seconds since 2001
  std::optional<std::string> lastEnrolledPhoneName;
  std::optional<NearbyPairingPrompt> pendingNearbyPairing;
  bool p2pTransportFailed = false;

  // ------------------------------------------------------------------------ this computer
  std::optional<std::string> customHostDisplayName;
  std::string localName;  // the computer's own name
  std::optional<HostMacKind> hostMacKindOverride;
  std::vector<CaptureDisplayDescriptor> captureDisplayChoices;
  std::vector<MacDisplayEntry> arrangeableDisplays;
  bool canArrangeDisplays = false;

  // ------------------------------------------------------------------------ settings
  bool isCurtainEnabled = false;
  bool isCurtainAwaitingFirstPeer = false;
  bool lockLocalInputUnderCurtain = false;
  bool curtainHidesDeviceNames = false;
  bool hostMuted = false;  // somebody holds Keep Silent
  bool isMuteAwaitingFirstPeer = false;
  std::optional<std::string> muteNote;
  bool keepActive = false;
  bool keepActiveOfferVisible = false;
  bool notifyOnConnect = false;
  NotificationAuthorization notificationAuthorization = NotificationAuthorization::notDetermined;
  bool notificationsReadable = false;  // the notification store, probed as the record is made
  bool forwardingEnabled = false;
  bool forwardingHasRoute = false;
  bool focusParkEnabled = false;
  bool isOverlayEnabled = false;

  // ------------------------------------------------------------------------ permissions and media
  bool hasScreenRecording = false;
  bool hasAccessibility = false;
  bool screenRecordingRefusedByCapture = false;
  bool localNetworkSeenWorking = false;
  bool canCaptureSound = false;
  bool micAllowed = false;
  bool micDevicePresent = false;
  std::optional<bool> cameraStored;  // none: never chosen
  bool cameraAccessAuthorized = false;
  bool cameraDeviceFound = false;

  // ------------------------------------------------------------------------ remote and figures
  std::optional<std::string> p2pEndpointShort;
  std::optional<std::string> p2pTicket;
  std::optional<SessionP2PTransport::HolepunchTally> p2pHolepunchTally;
  std::optional<SessionP2PTransport::RemoteSessionSummary> p2pLastSessionSummary;
  std::map<HostClientID, RemotePathKind> remotePathKinds;
  double sckCallbackFPS = 0;
  double captureFPS = 0;
  double cropFPS = 0;
  double networkFPS = 0;
  double lastCropMs = 0;
  double lastEncodeMs = 0;
  int videoBitrateKbps = 0;

  // The authorised device of that endpoint; none when it is not connected.
  std::optional<LiveSession> authorizedSession(std::string_view phoneEndpointID) const {
    for (const auto& row : authorized) {
      if (row.phoneEndpointID == phoneEndpointID) return row;
    }
    return std::nullopt;
  }
  MediaInUse mediaOf(HostClientID client) const {
    const auto found = mediaInUse.find(client);
    return found == mediaInUse.end() ? MediaInUse{} : found->second;
  }
};

}  // namespace tavrel
