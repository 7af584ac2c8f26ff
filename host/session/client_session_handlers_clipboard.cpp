// The clipboard between the Mac and its clients: text copied on the Mac goes to every
// authorised client that receives video, text a client copied is pasted on the Mac and
// mirrored to the others, each cut to the receiving client's limit.
#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/data_saver_mode.h"
#include "core/models/unicode_text.h"
#include "core/protocol/tavrel_constants.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

std::size_t ClientSessionHandlers::clipboardLimit(const std::shared_ptr<HostClientPipelinePort>& pipeline) {
  const DataSaverMode mode = pipeline ? pipeline->snapshot().dataSaverMode : DataSaverMode::standard;
  return static_cast<std::size_t>(clipboardMaxUTF8Bytes(mode));
}

// A LAN client that takes clipboard text on its file lane gets it there (a large text does not
// hold up the control connection); every other client as a message.
void ClientSessionHandlers::sendClipboardText(const std::string& text, HostClientID client) {
  auto s = session();
  if (!s) return;
  const ClientSession* const clientState = s->findClientSession(client);
  if (clientState && clientState->transport() == HostSessionService::PeerTransport::lan &&
      clientState->hasFeature(ClientFeatures::clipboardOnFileLane)) {
    s->clipboardMirrorLane->mirror(text, client);
    return;
  }
  s->send(msg::ClipboardText{text}, client);
}

void ClientSessionHandlers::fanOutClipboardText(const std::string& text) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  int peers = 0;
  for (HostClientID client : service.authorizedClients()) {
    const auto entry = service.clients->find(client);
    if (entry == service.clients->end() || !entry->second) continue;
    // A client that is not receiving video yet does not get the clipboard.
    if (!entry->second->snapshot().hasVideoRoute) continue;
    sendClipboardText(clippedToUTF8Bytes(text, clipboardLimit(entry->second)), client);
    ++peers;
  }
  TavrelLogSink::emit("TavrelMac:clipboard outbound peers=%d", peers);
}

void ClientSessionHandlers::receiveClipboardText(const std::string& text, HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  const auto own = service.clients->find(client);
  const std::string clipped =
      clippedToUTF8Bytes(text, clipboardLimit(own == service.clients->end() ? nullptr : own->second));
  service.clipboardSync->watch().writeLocally(
      clippedToUTF8Bytes(clipped, static_cast<std::size_t>(TavrelConstants::clipboardMirrorMaxUTF8Bytes)));
  for (HostClientID other : service.authorizedClients()) {
    if (other == client) continue;
    const auto entry = service.clients->find(other);
    if (entry == service.clients->end() || !entry->second || !entry->second->snapshot().hasVideoRoute) continue;
    sendClipboardText(clippedToUTF8Bytes(clipped, clipboardLimit(entry->second)), other);
  }
  TavrelLogSink::emit("TavrelMac:client=%@ clipboard inbound len=%d", client.shortID(), clipped.size());
}

}  // namespace tavrel
