#include "host/app/placeholder_client_session_handlers.h"

#include "core/logging/tavrel_log_sink.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

void notServed(HostClientID client, const std::string& what) {
  TavrelLogSink::emit("TavrelMac:client=%@ %@ not served yet on this host", client.shortID(), what);
}

Task<std::optional<FileSendStream>> noStream() { co_return std::nullopt; }

}  // namespace

Task<std::optional<FileSendStream>> PlaceholderClientSessionHandlers::openFileStream(HostClientID, Uuid) {
  return noStream();
}

void PlaceholderClientSessionHandlers::displayParametersChanged() {
  if (auto service = service_.lock()) service->refreshAvailableCaptureDisplays();
}

void PlaceholderClientSessionHandlers::refreshPairingPayload() {
  if (auto service = service_.lock()) service->refreshPairingPayload();
}

void PlaceholderClientSessionHandlers::handleClientCaps(const ClientCapabilities&, HostClientID client) {
  notServed(client, "capabilities");
}

void PlaceholderClientSessionHandlers::handleLANSessionAck(HostClientID client) {
  notServed(client, "LAN session acknowledgement");
}

void PlaceholderClientSessionHandlers::handlePairingHello(const msg::PairingHello& hello, HostClientID client) {
  if (auto service = service_.lock()) service->handlePairingHello(hello, client);
}

void PlaceholderClientSessionHandlers::handlePairingConfirm(HostClientID client) {
  if (auto service = service_.lock()) service->handlePairingConfirm(client);
}

void PlaceholderClientSessionHandlers::setHostIdentity(const msg::SetHostIdentity& identity, HostClientID) {
  if (auto service = service_.lock()) service->setHostIdentity(identity.name, identity.kind);
}

void PlaceholderClientSessionHandlers::receiveClipboardText(const std::string&, HostClientID client) {
  notServed(client, "clipboard text");
}

std::string PlaceholderClientSessionHandlers::holderKey(HostClientID client) {
  if (auto service = service_.lock()) return service->holderKey(client);
  return client.uuid.uuidString();
}

void PlaceholderClientSessionHandlers::setCurtain(bool enabled, const std::string& holderKey) {
  if (auto service = service_.lock()) service->setCurtain(enabled, holderKey);
}

void PlaceholderClientSessionHandlers::setAudio(bool, HostClientID client) { notServed(client, "Mac sound"); }

void PlaceholderClientSessionHandlers::setMicOrCamera(bool, HostClientID client, MediaDevice device) {
  notServed(client, device == MediaDevice::microphone ? "microphone" : "camera");
}

void PlaceholderClientSessionHandlers::setHostMute(bool enabled, const std::string& holderKey,
                                                   const std::string& name) {
  if (auto service = service_.lock()) service->setHostMute(enabled, holderKey, name);
}

void PlaceholderClientSessionHandlers::handleFitScreenRequest(const msg::FitScreenRequest&, HostClientID client) {
  notServed(client, "Fill the Screen");
}

void PlaceholderClientSessionHandlers::handleDisplayRequest(const TavrelMessage& message, HostClientID client) {
  notServed(client, std::string(message.typeName()));
}

void PlaceholderClientSessionHandlers::handleDeskRequest(const TavrelMessage& message, HostClientID client) {
  notServed(client, std::string(message.typeName()));
}

void PlaceholderClientSessionHandlers::sendSelectedFiles(HostClientID client) { notServed(client, "file send"); }

void PlaceholderClientSessionHandlers::sendDiagnosticsLog(HostClientID client) {
  notServed(client, "diagnostics log");
}

void PlaceholderClientSessionHandlers::grantFileLane(HostClientID client) { notServed(client, "file lane"); }

void PlaceholderClientSessionHandlers::sendInstalledApps(HostClientID client) {
  notServed(client, "installed apps");
}

void PlaceholderClientSessionHandlers::clientRemoved(HostClientID) {}

}  // namespace tavrel
