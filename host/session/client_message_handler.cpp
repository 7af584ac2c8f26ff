// The central handler: serves, on the main actor, every client message that the router does not
// serve on the transport's thread. Guards run in a fixed order: present, authorised, LAN armed,
// then the kind's own conditions. A refused request changes nothing and is not answered.

#include <algorithm>
#include <string>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/file_drop_sanitizer.h"
#include "host/session/client_message_router.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

using Kind = TavrelMessageType;
using MediaDevice = ClientSessionHandlersPort::MediaDevice;

void ignored(HostClientID client, std::string_view name, std::string_view why) {
  TavrelLogSink::emit("TavrelMac:client=%@ %@ ignored — %@", client.shortID(), std::string(name), std::string(why));
}

}  // namespace

void HostSessionService::handle(const TavrelMessage& message, HostClientID from) {
  requireOn(*mainActor_);
  const Kind kind = message.type();
  const std::string name = messageKindName(message);
  // Every line this message causes is charged to the client's budget; before the client is
  // cleared, to the budget every such client shares, so that a flood of dials cannot write
  // what each one's own budget would let through.
  const bool cleared = isPeerCleared(from);
  const ClientSession* const known = findClientSession(from);
  const auto lines = known ? known->messageLines() : nullptr;
  const bool proven = cleared || isPeerAuthorized(from);
  TavrelLogSink::GateScope gate(proven ? static_cast<TavrelLogSink::LineGate*>(lines.get()) : &unarmedLines_);

  // 1. Present. The pipeline is made once the client is cleared (its LAN session armed, or
  // authorised on the peer-to-peer transport): nothing is prepared for a client that has
  // proved nothing.
  if (retiredClientIDs->contains(from) || !clientTransport(from)) {
    TavrelLogSink::emit("TavrelMac:client=%@ %@ ignored — arrived after the peer was removed", from.shortID(), name);
    return;
  }
  std::shared_ptr<HostClientPipelinePort> own;
  if (cleared) {
    own = pipeline(from);
  } else if (auto it = clients->find(from); it != clients->end()) {
    own = it->second;
  }
  // 2. Authorised and 3. LAN armed (a peer-to-peer client, or one with no transport, passes).
  const bool authorized = isPeerAuthorized(from);
  const bool onLAN = clientTransport(from) == PeerTransport::lan;
  const bool armed = !onLAN || lanNetwork->isArmed(from);

  // Applies guards 2 and 3 with the row's refusal: a line ("logged") or nothing ("silent").
  enum class Refusal { logged, silent, none };
  auto passes = [&](Refusal notAuthorized, Refusal notArmed, std::string_view lineName) {
    if (!authorized) {
      if (notAuthorized == Refusal::logged) ignored(from, lineName, "not authorized");
      return false;
    }
    if (!armed) {
      if (notArmed == Refusal::logged) ignored(from, lineName, "LAN not armed");
      return notArmed == Refusal::none;
    }
    return true;
  };
  auto bundleIDAcceptable = [&](const std::string& bundleID) {
    if (isAcceptableBundleID(bundleID)) return true;
    TavrelLogSink::emit("TavrelMac:client=%@ %@ ignored — not a bundle identifier", from.shortID(), name);
    return false;
  };
  constexpr auto L = Refusal::logged;
  constexpr auto S = Refusal::silent;
  constexpr auto N = Refusal::none;

  switch (kind) {
    case Kind::clientCaps: {
      const auto& caps = message.getIf<msg::ClientCaps>()->caps;
      recordClientCaps(caps, from);
      if (own) own->handle(message);
      handlers_->handleClientCaps(caps, from);
      textFocus->announceCurrent();
      updateStatusDetail();
      return;
    }
    case Kind::setHostIdentity:
      if (passes(L, S, name)) handlers_->setHostIdentity(*message.getIf<msg::SetHostIdentity>(), from);
      return;
    case Kind::selectDisplay:
      if (passes(L, L, name)) capture_->handleSelectDisplay(message.getIf<msg::SelectDisplay>()->displayID, from);
      return;
    case Kind::clipboardText:
      if (passes(L, L, name)) handlers_->receiveClipboardText(message.getIf<msg::ClipboardText>()->text, from);
      return;
    case Kind::setCurtain: {
      if (!passes(L, S, name)) return;
      const bool enabled = message.getIf<msg::SetCurtain>()->enabled;
      if (enabled && handlers_->isUsedAsDisplay(from)) {
        TavrelLogSink::emit("TavrelMac:client=%@ setCurtain(true) ignored — it is used as a display", from.shortID());
        return;
      }
      // The client is told at once that the screen stays as it is.
      if (const auto why = enabled ? curtain->unavailableReason() : std::nullopt) {
        TavrelLogSink::emit("TavrelMac:client=%@ setCurtain(true) refused — %@", from.shortID(), *why);
        send(msg::CurtainState{.enabled = false}, from);
        return;
      }
      handlers_->setCurtain(enabled, handlers_->holderKey(from));
      return;
    }
    case Kind::pairingHello:
      handlers_->handlePairingHello(*message.getIf<msg::PairingHello>(), from);
      return;
    case Kind::pairingConfirm:
      handlers_->handlePairingConfirm(from);
      return;
    case Kind::lanSessionAck:
      // Plain acknowledgements never come this way (see the LAN wiring).
      handlers_->handleLANSessionAck(from, true);
      return;
    case Kind::fileOffer:
      if (passes(L, L, name)) handleFileOffer(*message.getIf<msg::FileOffer>(), from, onLAN);
      return;
    case Kind::fileChunk:
      if (passes(S, S, name)) fileDrop->handleChunk(*message.getIf<msg::FileChunk>(), from);
      return;
    case Kind::fileEnd:
      if (passes(L, S, name)) fileDrop->handleEnd(*message.getIf<msg::FileEnd>(), from);
      return;
    case Kind::fileStatus:
      if (passes(S, S, name)) handleFileStatus(*message.getIf<msg::FileStatus>(), from);
      return;
    case Kind::setLinkProbe:
      handlers_->setLinkProbe(message.getIf<msg::SetLinkProbe>()->enabled, from);
      return;
    case Kind::fitScreenRequest:
      handleFitScreenMessage(*message.getIf<msg::FitScreenRequest>(), from, authorized, armed);
      return;
    case Kind::setAudio:
      if (passes(L, S, name)) handlers_->setAudio(message.getIf<msg::SetAudio>()->enabled, from);
      return;
    case Kind::setMic:
      if (passes(L, L, name)) {
        handlers_->setMicOrCamera(message.getIf<msg::SetMic>()->enabled, from, MediaDevice::microphone);
      }
      return;
    // Media from the client: only from the device's owner, and (a mend) only once armed, since
    // before the sealed acknowledgement anyone on the path could have written them.
    case Kind::micFormat:
      if (passes(S, S, name) && micService->owner() == from) micSink->setFormat(message.getIf<msg::MicFormat>()->format);
      return;
    case Kind::micBundle:
      if (passes(S, S, name) && micService->owner() == from) micSink->receive(message.getIf<msg::MicBundle>()->bundle);
      return;
    case Kind::cameraFrame:
      if (passes(S, S, name) && cameraService->owner() == from) cameraSink->feed(message.getIf<msg::CameraFrame>()->frame);
      return;
    case Kind::setHostMute: {
      if (!passes(L, S, name)) return;
      const ClientSession* const session = findClientSession(from);
      const auto displayName = session ? session->displayName() : std::nullopt;
      handlers_->setHostMute(message.getIf<msg::SetHostMute>()->enabled, handlers_->holderKey(from),
                             displayName.value_or("A device"));
      return;
    }
    case Kind::setCamera: {
      if (!passes(L, L, name)) return;
      const auto& request = *message.getIf<msg::SetCamera>();
      if (request.enabled && !request.userInitiated && isLocalCameraArmed.get()) {
        TavrelLogSink::emit("TavrelMac:camera restore refused peer=%@ — this Mac's own camera is live", from.shortID());
        send(msg::CameraState{false, "This computer is using its own camera right now. Turn Camera on again to use "
                                     "this device’s instead."},
             from);
        return;
      }
      handlers_->setMicOrCamera(request.enabled, from, MediaDevice::camera);
      return;
    }
    case Kind::requestAppIcon: {
      if (!passes(L, N, name)) return;
      const auto& bundleID = message.getIf<msg::RequestAppIcon>()->bundleID;
      if (!armed) {
        TavrelLogSink::emit("TavrelMac:apps icon DROPPED id=%@ peer=%@ — LAN not armed, no reply sent", bundleID,
                            from.shortID());
        return;
      }
      if (!bundleIDAcceptable(bundleID)) return;
      // Drawn off the main actor; a client gone by then is sent nothing.
      frontmostApps->iconPNG(bundleID).onSettled(
          *mainActor_, [weak = weak_from_this(), bundleID, from](Bytes png) {
            auto self = weak.lock();
            const ClientSession* const client = self ? self->findClientSession(from) : nullptr;
            if (!client) return;
            const auto budget = client->messageLines();
            TavrelLogSink::GateScope gate(budget.get());
            TavrelLogSink::emit("TavrelMac:apps icon id=%@ bytes=%d peer=%@", bundleID, static_cast<int>(png.size()),
                                from.shortID());
            self->send(msg::HostAppIcon{bundleID, std::move(png)}, from);
          });
      return;
    }
    case Kind::activateApp: {
      if (!passes(L, S, name)) return;
      const auto& request = *message.getIf<msg::ActivateApp>();
      if (!bundleIDAcceptable(request.bundleID)) return;
      const bool wasRunning = frontmostApps->isRunning(request.bundleID);
      frontmostApps->activate(request.bundleID, request.allowLaunch);
      handlers_->followActivatedApp(request.bundleID, from, wasRunning ? 3.0 : 15.0);
      return;
    }
    case Kind::windowAction: {
      if (!passes(L, L, name)) return;
      const auto& action = *message.getIf<msg::WindowAction>();
      // An empty target means the frontmost window's app.
      if (!action.targetBundleID.empty() && !bundleIDAcceptable(action.targetBundleID)) return;
      windowActions->perform(action, from);
      return;
    }
    case Kind::clientPushToken:
      if (passes(L, L, "pushToken")) handlePushToken(*message.getIf<msg::ClientPushToken>(), from);
      return;
    case Kind::requestMenuBar: {
      if (!passes(L, N, name)) return;
      const auto& bundleID = message.getIf<msg::RequestMenuBar>()->bundleID;
      if (!armed) {
        TavrelLogSink::emit("TavrelMac:menus read DROPPED id=%@ peer=%@ — LAN not armed, no reply sent", bundleID,
                            from.shortID());
        return;
      }
      if (bundleIDAcceptable(bundleID)) menuBar->readMenuBar(bundleID, from);
      return;
    }
    case Kind::pressMenuItem: {
      if (!passes(L, L, name)) return;
      const auto& press = *message.getIf<msg::PressMenuItem>();
      if (bundleIDAcceptable(press.bundleID)) menuBar->pressItem(press.bundleID, press.path, press.titles, from);
      return;
    }
    // The context-menu and cursor kinds below wait for arming too (a mend): their bodies are
    // plain before the sealed acknowledgement.
    case Kind::setContextMenus:
      if (passes(L, L, name)) contextMenus().setEnabled(message.getIf<msg::SetContextMenus>()->enabled, from);
      return;
    case Kind::pressContextMenuItem:
      if (passes(L, L, name)) {
        const auto& press = *message.getIf<msg::PressContextMenuItem>();
        contextMenus().press(press.token, press.path, press.titles, from);
      }
      return;
    case Kind::dismissContextMenu:
      if (passes(S, S, name)) contextMenus().dismiss(message.getIf<msg::DismissContextMenu>()->token, from);
      return;
    case Kind::setLocalCursor: {
      if (!passes(L, L, name)) return;
      const bool enabled = message.getIf<msg::SetLocalCursor>()->enabled;
      cursorService->setWanted(enabled, from, std::nullopt);
      if (enabled) cursorService->sendPosition(from);
      handlers_->refreshCursorWatch();
      return;
    }
    case Kind::requestCursorShape:
      if (passes(S, S, name)) cursorService->sendShape(message.getIf<msg::RequestCursorShape>()->id, from);
      return;
    case Kind::appAction: {
      if (!passes(L, L, name)) return;
      const auto& action = *message.getIf<msg::AppAction>();
      if (bundleIDAcceptable(action.bundleID)) appActions->perform(action.rawAction, action.bundleID, from);
      return;
    }
    case Kind::addDisplay:
    case Kind::removeDisplay:
    case Kind::reshapeDisplay:
    case Kind::arrangeDisplays:
    case Kind::openDesk:
    case Kind::closeDesk: {
      if (!passes(L, L, name)) return;
      const bool deskKind = kind == Kind::openDesk || kind == Kind::closeDesk;
      const ClientSession* const session = findClientSession(from);
      const ClientFeatures needed = deskKind ? ClientFeatures::desks : ClientFeatures::displays;
      if (!session || !session->hasFeature(needed)) {
        TavrelLogSink::emit("TavrelMac:client=%@ %@ ignored — it does not list %@", from.shortID(), name,
                            std::string(deskKind ? "desks" : "displays"));
        return;
      }
      if (deskKind) {
        handlers_->handleDeskRequest(message, from);
      } else {
        handlers_->handleDisplayRequest(message, from);
      }
      return;
    }
    case Kind::requestSelectedFiles:
      if (passes(L, S, name)) handlers_->sendSelectedFiles(from);
      return;
    case Kind::requestDiagnosticsLog:
      if (passes(L, S, name)) handlers_->sendDiagnosticsLog(from);
      return;
    case Kind::requestDisplayWake:
      if (passes(L, S, name)) powerDisplayWake(from);
      return;
    case Kind::fileLaneRequest:
      if (authorized && onLAN && armed) {
        mainActor_->post([weak = weak_from_this(), from] {
          if (auto self = weak.lock()) self->handlers().grantFileLane(from);
        });
      } else {
        TavrelLogSink::emit("TavrelMac:client=%@ fileLaneRequest ignored — not an armed Wi‑Fi peer", from.shortID());
      }
      return;
    case Kind::requestInstalledApps:
      if (!passes(L, N, name)) return;
      if (!armed) {
        TavrelLogSink::emit("TavrelMac:apps installed DROPPED peer=%@ — LAN not armed, no reply sent", from.shortID());
        return;
      }
      mainActor_->post([weak = weak_from_this(), from] {
        if (auto self = weak.lock()) self->handlers().sendInstalledApps(from);
      });
      return;
    default:
      break;
  }

  // The default road: the pipeline's own kinds, and everything no case serves.
  if (isPeerCleared(from)) {
    own->handle(message);
    return;
  }
  if (needsClearance(kind)) {
    TavrelLogSink::emit("TavrelMac:client=%@ control ignored — %@", from.shortID(),
                        std::string(authorized ? "LAN not armed" : "not authorized"));
    return;
  }
  if (own) own->handle(message);
}

void HostSessionService::recordClientCaps(const ClientCapabilities& caps, HostClientID from) {
  ClientSession& session = clientSession(from);
  session.setDisplayName(caps.deviceName);
  session.setDeviceKind(caps.deviceKind);
  session.setFeatures(caps.features);
  session.setCapabilities(caps);
  if (caps.prefersCurtain) session.setPrefersCurtain(caps.prefersCurtain);
  if (caps.fitScreenAsk) session.setFitScreenAsk(caps.fitScreenAsk);
  if (caps.audioAsk == true) session.setAudioAsk(true);
  if (caps.micAsk == true) session.setMicAsk(true);
  if (caps.muteAsk) session.setMuteAsk(caps.muteAsk);
  if (caps.cameraAsk == true) session.setCameraAsk(true);
}

void HostSessionService::handleFileOffer(const msg::FileOffer& offer, HostClientID from, bool overLAN) {
  // The name reaches the file-drop service only as one safe leaf name.
  msg::FileOffer safe = offer;
  safe.fileName = FileDropSanitizer::sanitize(offer.fileName);
  switch (offer.purpose) {
    case FileOfferPurpose::clipboardImage:
    case FileOfferPurpose::clipboardText:
    case FileOfferPurpose::clipboardMirror:
      fileDrop->handlePasteOffer(safe, from, overLAN);
      return;
    case FileOfferPurpose::sessionLog: {
      auto folder = clientLogs->askedFolder(from);
      if (!folder) {
        TavrelLogSink::emit("TavrelMac:client=%@ clientlog refused — this connection did not ask", from.shortID());
        send(msg::FileStatus{offer.transferID, FileTransferState::rejected, 0,
                             "This computer did not ask for session logs on this connection"},
             from);
        return;
      }
      fileDrop->handleOffer(safe, from, folder, overLAN);
      return;
    }
    case FileOfferPurpose::userFile:
    case FileOfferPurpose::diagnosticsLog:
      fileDrop->handleOffer(safe, from, std::nullopt, overLAN);
      return;
  }
}

void HostSessionService::handleFileStatus(const msg::FileStatus& status, HostClientID from) {
  if (const ClientSession* const session = findClientSession(from); session && session->fileSendAcks()) {
    session->fileSendAcks()->note(status.transferID, status.state, status.bytesReceived);
  }
  if (clipboardMirrorLane->noteStatus(status, status.transferID, from)) return;
  fileSend->noteStatus(status, status.transferID, from);
}

void HostSessionService::handleFitScreenMessage(const msg::FitScreenRequest& request, HostClientID from,
                                                bool authorized, bool armed) {
  if (request.enabled && authorized && capture_->clientSideCaptures().contains(from)) {
    if (request.userInitiated) {
      handlers_->moveClient(from, pinnedCapture, "Fill the Screen asked");
    } else {
      TavrelLogSink::emit(
          "TavrelMac:client=%@ fitscreen re-fit while it shows another display — reshaped where it is, the device "
          "stays",
          from.shortID());
    }
  }
  if (!authorized) {
    TavrelLogSink::emit("TavrelMac:client=%@ fitScreenRequest ignored — not authorized", from.shortID());
    return;
  }
  if (!armed) {
    clientSession(from).setHeldFitScreenRequest(
        HeldFitScreenRequest{request.enabled, request.pixelWidth, request.pixelHeight, request.userInitiated});
    TavrelLogSink::emit("TavrelMac:client=%@ fitScreenRequest held — LAN not armed yet", from.shortID());
    return;
  }
  handlers_->handleFitScreenRequest(request, from);
}

void HostSessionService::handlePushToken(const msg::ClientPushToken& token, HostClientID from) {
  const ClientSession* const session = findClientSession(from);
  const auto endpoint = session ? session->phoneEndpointID() : std::nullopt;
  if (!endpoint) {
    TavrelLogSink::emit("TavrelMac:client=%@ pushToken ignored — no endpoint id", from.shortID());
    return;
  }
  handlers_->setPushToken(token.token, token.isProduction, *endpoint);
  std::string outcome = "retired";
  if (!token.token.empty()) {
    outcome = "stored";
    if (auto key = handlers_->notificationKey(*endpoint)) {
      send(msg::NotificationKey{*key}, from);
      TavrelLogSink::emit("TavrelMac:client=%@ notification key sent", from.shortID());
    }
  }
  TavrelLogSink::emit("TavrelMac:client=%@ pushToken %@ (%@)", from.shortID(), outcome,
                      std::string(token.isProduction ? "production" : "sandbox"));
}

}  // namespace tavrel
