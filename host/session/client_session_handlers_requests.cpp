// The smaller client requests the central handler hands on once its guards passed: the LAN
// file lane, microphone, camera and sound on or off, following an activated app, and the
// cursor drawing that follows a client's local-cursor choice.
#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

std::string displayNameOf(const HostSessionService& service, HostClientID client) {
  return service.clientDisplayName(client).value_or("A device");
}

// Waits for the transport's grant, then answers the client if it is still there: with the
// port and token, or with port 0 and no token when the transport could not grant one.
Task<void> answerFileLaneGrant(std::weak_ptr<HostSessionService> weak, HostClientID client,
                               FirstAnswer<std::optional<SessionLANTransport::FileLaneTicket>> grant) {
  const std::optional<SessionLANTransport::FileLaneTicket> ticket = co_await grant;
  auto service = weak.lock();
  if (!service || !service->isPeerAuthorized(client)) co_return;
  msg::FileLaneGrant answer;
  if (ticket) {
    answer.port = ticket->port;
    answer.token = ticket->token;
  }
  TavrelLogSink::emit("TavrelMac:client=%@ file lane grant port=%u", client.shortID(), answer.port);
  service->send(answer, client);
}

}  // namespace

void ClientSessionHandlers::grantFileLane(HostClientID client) {
  auto s = session();
  if (!s) return;
  requireOn(s->mainActor());
  auto grant = s->lanNetwork->grantFileLane(client);
  spawn(s->mainActor(), answerFileLaneGrant(s, client, std::move(grant)));
}

void ClientSessionHandlers::setMicOrCamera(bool enabled, HostClientID client, MediaDevice device) {
  auto s = session();
  if (!s) return;
  requireOn(s->mainActor());
  const std::string name = displayNameOf(*s, client);
  if (device == MediaDevice::microphone) {
    s->micService->setActive(enabled, client, name);
  } else {
    s->cameraService->setActive(enabled, client, name);
  }
}

void ClientSessionHandlers::setAudio(bool enabled, HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  const auto pipeline = service.clients->find(client);
  const bool reduced = pipeline != service.clients->end() && pipeline->second &&
                       pipeline->second->snapshot().dataSaverMode == DataSaverMode::reduced;
  if (enabled) {
    service.clientSession(client).setAudioOn(true);
  } else {
    ClientSession* const session = service.findClientSession(client);
    if (!session || !session->audioOn()) return;
    session->setAudioOn(false);
  }
  service.audio->setListening(enabled, client, reduced);
}

void ClientSessionHandlers::followActivatedApp(const std::string& bundleID, HostClientID client, double after) {
  auto s = session();
  if (!s) return;
  requireOn(s->mainActor());
  s->captureManagement().frontWindowDisplay(bundleID, client, after);
}

void ClientSessionHandlers::refreshCursorWatch() {
  if (auto s = session()) s->captureManagement().updateCaptureCursors();
}

}  // namespace tavrel
