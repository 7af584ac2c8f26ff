#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tracked.h"
#include "core/design/tavrel_support.h"

namespace tavrel {

class Executor;
class FileRevealer;
class MailComposer;
class SessionLogRecorder;
class UrlOpener;

// The host's one-step "Report a Problem…": gathers this host's recent session logs and run log,
// opens a new issue mail to the support mailbox with them attached, and, when no mail program
// takes it, shows the gathered files in the desktop's file manager instead. Single-flight:
// while a report is being gathered, another start is ignored. Main actor only.
class HostIssueReport : public std::enable_shared_from_this<HostIssueReport> {
 public:
  static constexpr std::string_view appLabel = "Tavrel (Linux)";

  // What a report reads of the session service.
  struct Source {
    std::optional<std::string> customHostDisplayName;
    std::shared_ptr<SessionLogRecorder> sessionLogs;  // none: the run export alone
  };

  struct Environment {
    Executor* mainActor = nullptr;
    Executor* background = nullptr;  // the export, staging, the mail helper and the reveal
    std::function<std::string()> localMacName;
    // The support mailbox and the diagnostic facts, read for each report; the standard ones
    // (TavrelSupport::address, TavrelSupport::Facts::current) when empty.
    std::function<std::string()> address;
    std::function<TavrelSupport::Facts()> facts;
    std::shared_ptr<MailComposer> composer;
    std::shared_ptr<UrlOpener> urlOpener;
    std::shared_ptr<FileRevealer> revealer;
    // No mail took the report: where its files are kept, so that a person can send them
    // another way (the terminal prints them). Main actor; may be empty.
    std::function<void(const std::vector<std::filesystem::path>&)> onFilesKept;
    // The gathering's parts (its executors are the two above).
    TavrelSupport::LogEnvironment logs;
  };

  // What the windows say of the last report when no mail program took it: one line with the
  // way out, and the folder that holds the gathered logs.
  struct Notice {
    std::string text;
    std::filesystem::path folder;
    bool operator==(const Notice&) const = default;
  };

  static std::shared_ptr<HostIssueReport> make(Environment environment);

  // True while a report is being gathered; it ends before the mail is opened.
  const Tracked<bool>& isPreparing() const { return isPreparing_; }
  // Starts a report, or does nothing while one is being prepared. Returns at once.
  void prepare(Source from);
  // The line about the last report; none while a report is prepared or after a mail opened.
  const Tracked<std::optional<Notice>>& notice() const { return notice_; }
  // Shows the last report's logs in the file manager again (the notice's "Show in Folder").
  void showInFolder();

  explicit HostIssueReport(Environment environment);

 private:
  void gather(std::string deviceLabel, std::shared_ptr<SessionLogRecorder> recorder);
  void gathered(const std::string& deviceLabel, std::vector<std::filesystem::path> urls,
                const std::optional<std::string>& failure);
  void reveal(std::vector<std::filesystem::path> urls);

  Environment env_;
  Tracked<bool> isPreparing_{false};
  Tracked<std::optional<Notice>> notice_;
  std::vector<std::filesystem::path> lastFiles_;
};

}  // namespace tavrel
