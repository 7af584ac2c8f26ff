// Content a client asks the Mac for: the files selected in the front application (copied with
// the copy chord, then taken from the pasteboard), the diagnostics log, and the installed-app
// list.
#include <system_error>

#include "base/check.h"
#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_constants.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

msg::FileStatus refusal(std::string text) {
  return msg::FileStatus{TavrelConstants::noTransferID, FileTransferState::rejected, 0, std::move(text)};
}

bool hasPipeline(const HostSessionService& service, HostClientID client) {
  const auto found = service.clients->find(client);
  return found != service.clients->end() && found->second;
}

}  // namespace

void ClientSessionHandlers::sendSelectedFiles(HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  GetFileAttempt attempt{
      .client = client,
      .changeCount = service.clipboardSync->watch().changeCount(),
      .deadline = service.mainActor().clock().wallNow() + kGetFileWaitSeconds,
      .appName = service.frontmostApps->frontmostAppName().value_or(std::string(kNoFrontApp)),
      .posted = false,
  };
  // The chord's answer comes on the injection's queue.
  service.input().copySelection(
      client, [weak = weak_from_this(), main = service.mainActor().weak(), attempt](bool posted) mutable {
        attempt.posted = posted;
        main.post([weak, attempt] {
          if (auto self = weak.lock()) self->copySelectionCompleted(attempt);
        });
      });
}

void ClientSessionHandlers::copySelectionCompleted(GetFileAttempt attempt) { getFile(std::move(attempt)); }

void ClientSessionHandlers::getFile(GetFileAttempt attempt) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  // A client that left gets nothing.
  if (!hasPipeline(service, attempt.client)) return;
  auto& watch = service.clipboardSync->watch();
  const HostClientID client = attempt.client;

  if (watch.changeCount() == attempt.changeCount) {
    if (service.mainActor().clock().wallNow() < attempt.deadline) {
      service.mainActor().postAfter(kGetFilePollSeconds, [weak = weak_from_this(), attempt] {
        if (auto self = weak.lock()) self->getFile(attempt);
      });
      return;
    }
    watch.fileURLs().onSettled(service.mainActor(), [weak = session_, attempt](std::vector<std::filesystem::path> files) {
      auto service = weak.lock();
      if (!service) return;
      TavrelLogSink::emit("TavrelMac:client=%@ getFile — nothing copied (⌘C→%@ posted=%d count=%d hasFiles=%d)",
                          attempt.client.shortID(), attempt.appName, attempt.posted ? 1 : 0,
                          static_cast<long long>(attempt.changeCount), files.empty() ? 0 : 1);
      const std::string text = attempt.posted
                                   ? "Nothing was copied — " + std::string(kCopyChordText) + " went to " +
                                         attempt.appName + ". Select the file there, then try again."
                                   : std::string(kCopyNotPosted);
      service->send(refusal(text), attempt.client);
    });
    return;
  }

  // What the chord copied is the client's, not clipboard text for every client.
  watch.ignoreOwnWrite();
  watch.fileURLs().onSettled(service.mainActor(), [weak = session_, client](std::vector<std::filesystem::path> files) {
    auto service = weak.lock();
    if (!service || !hasPipeline(*service, client)) return;
    if (files.empty()) {
      TavrelLogSink::emit("TavrelMac:client=%@ getFile — pasteboard holds no files", client.shortID());
      service->send(refusal(std::string(kNotAFile)), client);
      return;
    }
    TavrelLogSink::emit("TavrelMac:client=%@ getFile — sending %d file(s)", client.shortID(),
                        static_cast<int>(files.size()));
    service->fileSend->send(files, client, FileOfferPurpose::userFile);
  });
}

void ClientSessionHandlers::sendDiagnosticsLog(HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  const ClientSession* const clientState = service.findClientSession(client);
  const std::optional<SessionLogRecorderPort::Mark> mark = clientState ? clientState->logMark() : std::nullopt;
  const std::optional<double> since = clientState ? clientState->connectedAt() : std::nullopt;
  const std::string hostName = service.customHostDisplayName.get().value_or(service.lanNetwork->localMacName());
  const Clock* clock = &service.mainActor().clock();
  const double startedAt = clock->monotonicNow();
  auto exporter = exportDiagnosticsLog;
  if (!exporter) {
    exporter = [](std::string_view appLabel, std::string_view deviceLabel,
                  std::optional<double> from) -> std::optional<std::filesystem::path> {
      auto exported = DiagnosticsLogExporter::exportLogs(appLabel, deviceLabel, from);
      if (!exported) return std::nullopt;
      return *exported;
    };
  }
  // Reading and writing log files blocks: the utility queue does it.
  service.utilityQueue().post([weak = weak_from_this(), main = service.mainActor().weak(), recorder = service.sessionLogs,
                               exporter = std::move(exporter), client, mark, since, hostName, clock, startedAt] {
    std::optional<std::filesystem::path> url = recorder ? recorder->currentSessionLog(mark) : std::nullopt;
    if (!url) url = exporter(kDiagnosticsAppLabel, hostName, since);
    const double exportMs = (clock->monotonicNow() - startedAt) * 1000.0;
    main.post([weak, url, client, exportMs] {
      if (auto self = weak.lock()) self->finishDiagnosticsLogSend(url, client, exportMs);
    });
  });
}

void ClientSessionHandlers::finishDiagnosticsLogSend(const std::optional<std::filesystem::path>& url,
                                                     HostClientID client, double exportMs) {
  auto s = session();
  if (!s) return;
  requireOn(s->mainActor());
  if (!url) {
    TavrelLogSink::emit("TavrelMac:client=%@ diagnosticsLog unavailable — no session log and no export",
                        client.shortID());
    return;
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(*url, error);
  TavrelLogSink::emit("TavrelMac:client=%@ diagnosticsLog sending %@ bytes=%d export=%.0fms", client.shortID(),
                      url->filename().string(), static_cast<long long>(error ? 0 : size), exportMs);
  s->fileSend->send({*url}, client, FileOfferPurpose::diagnosticsLog);
}

void ClientSessionHandlers::sendInstalledApps(HostClientID client) {
  auto s = session();
  if (!s) return;
  requireOn(s->mainActor());
  // The list is read from files: off the main actor.
  s->utilityQueue().post([session = session_, main = s->mainActor().weak(), apps = s->frontmostApps, client] {
    auto list = apps->installedApps();
    main.post([session, client, list = std::move(list)] {
      if (auto service = session.lock()) service->send(msg::HostInstalledApps{list}, client);
    });
  });
}

}  // namespace tavrel
