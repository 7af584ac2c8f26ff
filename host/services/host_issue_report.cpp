#include "host/services/host_issue_report.h"

#include <utility>

#include "base/check.h"
#include "base/executor.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/reveal/file_revealer.h"

namespace tavrel {

std::shared_ptr<HostIssueReport> HostIssueReport::make(Environment environment) {
  return std::make_shared<HostIssueReport>(std::move(environment));
}

HostIssueReport::HostIssueReport(Environment environment) : env_(std::move(environment)) {
  TAVREL_CHECK(env_.mainActor && env_.background && env_.localMacName,
               "HostIssueReport needs the main actor, a queue and the local name");
  if (!env_.address) env_.address = [] { return TavrelSupport::address(); };
  if (!env_.facts) env_.facts = [] { return TavrelSupport::Facts::current(); };
  env_.logs.mainActor = env_.mainActor;
  env_.logs.background = env_.background;
}

void HostIssueReport::prepare(Source from) {
  requireOn(*env_.mainActor);
  if (isPreparing_.get()) return;
  isPreparing_.set(true);
  notice_.set(std::nullopt);
  std::string deviceLabel = from.customHostDisplayName ? *from.customHostDisplayName : env_.localMacName();
  env_.mainActor->post([weak = weak_from_this(), deviceLabel = std::move(deviceLabel),
                        recorder = std::move(from.sessionLogs)]() mutable {
    if (auto self = weak.lock()) self->gather(std::move(deviceLabel), std::move(recorder));
  });
}

void HostIssueReport::gather(std::string deviceLabel, std::shared_ptr<SessionLogRecorder> recorder) {
  requireOn(*env_.mainActor);
  const auto origin = SupportAttachments::Origin::host(deviceLabel);
  TavrelSupport::OwnProvider own = [logs = env_.logs, recorder = std::move(recorder), deviceLabel,
                                    origin](std::move_only_function<void(TavrelSupport::Gathered)> done) {
    TavrelSupport::retainedLogs(logs, recorder, std::string(appLabel), deviceLabel, origin, std::move(done));
  };
  TavrelSupport::gatherAttachments(
      env_.logs, std::string(appLabel), deviceLabel, origin, std::move(own), nullptr,
      [weak = weak_from_this(), deviceLabel](std::vector<std::filesystem::path> urls,
                                             std::optional<std::string> failure) mutable {
        if (auto self = weak.lock()) self->gathered(deviceLabel, std::move(urls), failure);
      });
}

void HostIssueReport::gathered(const std::string& deviceLabel, std::vector<std::filesystem::path> urls,
                               const std::optional<std::string>& failure) {
  requireOn(*env_.mainActor);
  isPreparing_.set(false);
  // The failure sentence is for the log only; the mail opens with what was gathered.
  TavrelLogSink::emit("TavrelMac:report gathered %d log file(s)%@", static_cast<int>(urls.size()),
                      failure ? " — " + *failure : std::string());
  TavrelSupport::Environment mail{env_.address(), env_.facts(), env_.composer, env_.urlOpener, env_.mainActor,
                                  env_.background};
  auto attachments = urls;
  TavrelSupport::openComposer(mail, std::string(appLabel), deviceLabel, std::move(attachments),
                              TavrelSupport::Kind::issue, std::nullopt,
                              [weak = weak_from_this(), urls = std::move(urls)](TavrelSupport::ComposeOutcome outcome) mutable {
                                auto self = weak.lock();
                                if (!self || outcome != TavrelSupport::ComposeOutcome::noMail || urls.empty()) return;
                                // Said in the window as well: a file manager may not come up.
                                self->lastFiles_ = urls;
                                const auto folder = urls.front().parent_path();
                                self->notice_.set(Notice{"No mail program opened. The report is in " + folder.string() +
                                                             " \u2014 send it to " + self->env_.address() + ".",
                                                         folder});
                                self->reveal(std::move(urls));
                              });
}

void HostIssueReport::showInFolder() {
  requireOn(*env_.mainActor);
  if (!lastFiles_.empty()) reveal(lastFiles_);
}

void HostIssueReport::reveal(std::vector<std::filesystem::path> urls) {
  requireOn(*env_.mainActor);
  std::string kept;
  for (const auto& url : urls) kept += (kept.empty() ? "" : ", ") + url.string();
  TavrelLogSink::emit("TavrelMac:report files kept at %@", kept);
  if (env_.onFilesKept) env_.onFilesKept(urls);
  if (!env_.revealer) {
    TavrelLogSink::emit("TavrelMac:report no mail account — could not reveal the logs: %@",
                        describe(RevealError::unavailable));
    return;
  }
  env_.background->post([revealer = env_.revealer, urls = std::move(urls), main = env_.mainActor->weak()] {
    const auto revealed = revealer->reveal(urls);
    main.post([revealed] {
      // Only a file manager that came up counts as revealed.
      if (revealed) {
        TavrelLogSink::emit("TavrelMac:report no mail account — revealed the logs in the Finder");
      } else {
        TavrelLogSink::emit("TavrelMac:report no mail account — could not reveal the logs: %@",
                            describe(revealed.error()));
      }
    });
  });
}

}  // namespace tavrel
