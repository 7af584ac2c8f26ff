// The status line and overall state from the two transports' states, the live-session rows,
// and the health of the two ways in.

#include <algorithm>

#include "base/check.h"
#include "core/models/unicode_text.h"
#include "host/session/client_text.h"
#include "host/session/host_session_service.h"
#include "host/session/session_status_texts.h"

namespace tavrel {
namespace {

std::optional<std::string> failureText(const ConnectionState& state) {
  if (state.which() != ConnectionState::Case::failed) return std::nullopt;
  return state.failureText();
}

}  // namespace

void HostSessionService::updateStatusDetail(std::optional<ConnectionState> lan, std::optional<ConnectionState> p2p) {
  requireOn(*mainActor_);
  if (lan) lanTransportState.set(*lan);
  if (p2p) {
    p2pTransportState.set(*p2p);
    if (p2p->which() == ConnectionState::Case::failed) {
      p2pTransportFailed.set(true);
      p2pTicket.set(std::nullopt);
      p2pPathHint.set(std::nullopt);
    } else {
      p2pTransportFailed.set(false);
    }
  }

  if (!clients->empty()) {
    std::vector<std::string> names;
    for (const auto& [id, pipeline] : clients.get()) {
      const ClientSession* const session = findClientSession(id);
      const auto name = session ? session->displayName() : std::nullopt;
      names.push_back(!name ? "iPhone" : clientTextForLine(*name));
    }
    std::sort(names.begin(), names.end());
    connectionState.set(ConnectionState::connected(std::move(names)));
    const std::size_t count = clients->size();
    std::string text = count == 1 ? "1 device connected" : std::to_string(count) + " devices connected";
    if (auto prefix = transportIssuePrefix()) text += " · " + *prefix;
    statusDetail.set(std::move(text));
    handlers_->updateTextFocusWatching();
    if (textFocus->onTextInputFocusChange) textFocus->onTextInputFocusChange(textFocus->isFocused());
    return;
  }

  if (isRunning.get()) {
    handlers_->updateTextFocusWatching();
    const auto lanFailure = failureText(lanTransportState.get());
    const auto p2pFailure = failureText(p2pTransportState.get());
    if (lanFailure && p2pFailure) {
      connectionState.set(ConnectionState::failed("Local: " + *lanFailure + " · Remote: " + *p2pFailure));
      statusDetail.set(std::string(session_texts::kBothDown));
    } else if (p2pFailure) {
      connectionState.set(ConnectionState::advertising());
      statusDetail.set("Remote down: " + *p2pFailure + " · Local still waiting…");
    } else if (lanFailure) {
      connectionState.set(ConnectionState::advertising());
      statusDetail.set("Local down: " + *lanFailure + " · Remote still waiting…");
    } else {
      connectionState.set(ConnectionState::advertising());
      statusDetail.set(std::string(session_texts::kWaitingForDevice));
    }
    return;
  }

  if (permissions->screenRecordingRefusedByCapture()) {
    const std::string text(session_texts::kScreenRecordingRefused);
    connectionState.set(ConnectionState::failed(text));
    statusDetail.set(text);
  } else {
    connectionState.set(ConnectionState::disconnected());
  }
}

HostSessionService::LiveSession HostSessionService::makeLiveSession(HostClientID client) const {
  LiveSession row;
  row.id = client;
  const ClientSession* const session = findClientSession(client);
  const auto name = session ? session->displayName() : std::nullopt;
  row.displayName = !name ? "iPhone" : clientTextForLine(*name);
  if (session) row.deviceKind = session->deviceKind();
  if (auto transport = clientTransport(client)) row.transport = *transport;
  if (session) row.phoneEndpointID = session->phoneEndpointID();
  if (auto pipeline = clients->find(client); pipeline != clients->end()) {
    const PipelineState state = pipeline->second->snapshot();
    row.isStreaming = state.streamingActive;
    row.isPaused = state.streamingActive && !state.viewerActive;
  }
  row.isAuthorized = isPeerAuthorized(client);
  return row;
}

void HostSessionService::refreshLiveSessions() {
  requireOn(*mainActor_);
  std::vector<std::pair<std::string, LiveSession>> keyed;
  for (const auto& [id, pipeline] : clients.get()) {
    auto row = makeLiveSession(id);
    keyed.emplace_back(lowercased(row.displayName), std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LiveSession> rows;
  rows.reserve(keyed.size());
  for (auto& entry : keyed) rows.push_back(std::move(entry.second));
  const bool streaming = std::any_of(rows.begin(), rows.end(), [](const LiveSession& row) { return row.isStreaming; });
  liveSessions.set(std::move(rows));

  if (streaming) {
    if (!hasStreamingViewer.get()) {
      power_->wakeDisplay("viewer connected");
      lastViewerStartedAt.set(mainActor_->clock().wallNow());
    }
    hasStreamingViewer.set(true);
  } else {
    hasStreamingViewer.set(false);
  }
  power_->setViewerDisplayHold(isRunning.get() && hasStreamingViewer.get());
  notificationFocusPark->evaluate();
  handlers_->postConnectNotification();
}

std::vector<HostSessionService::LiveSession> HostSessionService::authorizedSessions() const {
  std::vector<LiveSession> rows;
  for (const auto& row : liveSessions.get()) {
    if (row.isAuthorized) rows.push_back(row);
  }
  return rows;
}

std::optional<HostSessionService::LiveSession> HostSessionService::authorizedSession(
    std::string_view phoneEndpointID) const {
  for (const auto& row : liveSessions.get()) {
    if (row.isAuthorized && row.phoneEndpointID == phoneEndpointID) return row;
  }
  return std::nullopt;
}

HostSessionService::MediaInUse HostSessionService::mediaInUse(HostClientID client) const {
  MediaInUse media;
  const ClientSession* const session = findClientSession(client);
  media.macSound = session && session->audioOn();
  media.microphone = micService->owner() == client;
  media.camera = cameraService->owner() == client;
  media.fillTheScreen = fitScreen->activeOwner() == client;
  if (const auto phone = session ? session->phoneEndpointID() : std::nullopt) {
    media.curtain = curtainRemoteHolders->contains(*phone);
    media.keepMacSilent = std::any_of(muteRemoteHolders->begin(), muteRemoteHolders->end(),
                                      [&](const MuteHolder& holder) { return holder.endpointID == *phone; });
  }
  return media;
}

std::string HostSessionService::statusHeadline() const {
  std::vector<std::string> names;
  for (const auto& row : authorizedSessions()) names.push_back(row.displayName);
  return presentation_->headline(connectionState.get(), names, isRunning.get());
}

HostStatusPresentation::Snapshot HostSessionService::statusSnapshot() const {
  std::vector<std::string> names;
  for (const auto& row : authorizedSessions()) names.push_back(row.displayName);
  return presentation_->snapshot(connectionState.get(), names, statusDetail.get(), isRunning.get());
}

HostSessionService::ConnectionHealth HostSessionService::connectionHealth() const {
  using Route = ConnectionHealth::Route;
  ConnectionHealth health;
  health.localNetworkOff = mediaPathProblem.get() == std::optional<std::string>(kLocalNetworkOffProblem);
  if (!isRunning.get()) {
    health.wifi = Route::notSetUp();
    health.remote = Route::notSetUp();
    return health;
  }
  switch (lanTransportState->which()) {
    case ConnectionState::Case::failed: health.wifi = Route::notWorking(std::string(session_texts::kLANNotListening)); break;
    case ConnectionState::Case::disconnected: health.wifi = Route::starting(); break;
    default: health.wifi = Route::ready(); break;
  }
  if (const auto& problem = mediaPathProblem.get()) {
    health.wifi = Route::notWorking(health.localNetworkOff ? std::string(session_texts::kLocalNetworkOffSentence) : *problem);
  }
  switch (p2pTransportState->which()) {
    case ConnectionState::Case::failed:
      health.remote = Route::notWorking(std::string(session_texts::kServerUnreachable));
      break;
    case ConnectionState::Case::disconnected: health.remote = Route::starting(); break;
    default:
      switch (p2pRelayReach.get()) {
        case SessionP2PTransport::RelayReach::waiting: health.remote = Route::starting(); break;
        case SessionP2PTransport::RelayReach::reached: health.remote = Route::ready(); break;
        case SessionP2PTransport::RelayReach::unreachable:
          health.remote = Route::notWorking(std::string(session_texts::kRelayUnreachable));
          break;
        case SessionP2PTransport::RelayReach::refused:
          health.remote = Route::notWorking(std::string(session_texts::kRelayRefusedToken));
          break;
      }
      break;
  }
  return health;
}

void HostSessionService::noteActiveSessionsToLog() {
  requireOn(*mainActor_);
  const std::string name = customHostDisplayName->value_or(lanNetwork->localMacName());
  sessionLogs->noteActiveSessions(static_cast<int>(authorizedClients().size()), name);
}

}  // namespace tavrel
