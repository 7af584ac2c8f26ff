#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/support_attachments.h"
#include "platform/system/machine_facts.h"

namespace tavrel {

class Executor;
class MailComposer;
class SessionLogRecorder;
class UrlOpener;
class UserDefaults;

// A request to contact the maker, turned into an e-mail that the user reviews and sends: the
// recipient, the subject, a body that ends in diagnostic lines, the log files that go with an
// issue, and the order of tries for getting it into a mail program (the desktop's mail helper
// with the files attached, else a mailto link). Keeps no state: every value is recomputed on
// each call.
//
// The asynchronous operations start on the main actor and answer there; their slow work (the
// log export, the recorder's catch-up, staging, the mail helper) runs on the background
// executor they are given.
class TavrelSupport {
 public:
  enum class Kind : std::uint8_t { issue, suggestion };
  // The short explanation shown under a contact button.
  static std::string_view footnote(Kind kind);

  // openComposer answers composed or noMail only; callers act on noMail alone.
  enum class ComposeOutcome : std::uint8_t { composed, needsSheet, noMail };

  // --- Recipient ----------------------------------------------------------------------------
  // The user-defaults key that overrides the build's support mailbox.
  static constexpr std::string_view addressKey = "quolm.tavrel.support.address";
  // The support mailbox: the value under `addressKey` when it is a plain address, else the
  // build's setting.
  static std::string address(const UserDefaults& defaults);
  static std::string address();
  // "local@domain" of letters, digits and ".", "_", "%", "+", "-" only: nothing in it can end
  // the address or start a query or a header of a mailto link, nor read as an option.
  static bool isPlainAddress(std::string_view address);

  // --- Diagnostic lines ---------------------------------------------------------------------
  // "0.1.0 (123)": the build's version and build number, "?" for a missing one.
  static std::string versionString();
  static std::string versionString(std::string_view version, std::string_view build);
  // The distribution's pretty name, with its version number when the name lacks it
  // ("Debian GNU/Linux 12 (bookworm)"); "Linux" when os-release says nothing.
  static std::string osString();
  static std::string osString(const MachineFacts::OsRelease& release);
  // The firmware's model name (DMI product name, else the device tree's model); "Computer"
  // when there is none.
  static std::string hardwareModel();

  // What the diagnostic block says of the build and the machine.
  struct Facts {
    std::string version;
    std::string os;
    std::string hardwareModel;
    static Facts current();
    bool operator==(const Facts&) const = default;
  };

  static std::string subject(std::string_view appLabel, Kind kind, const Facts& facts);
  static std::string body(std::string_view appLabel, std::string_view deviceLabel, Kind kind,
                          const std::optional<std::string>& note, const Facts& facts);
  // "mailto:ADDRESS?subject=...&body=..." (the body without a note); none when the address is
  // not a plain one.
  static std::optional<std::string> mailtoURL(std::string_view address, std::string_view appLabel,
                                              std::string_view deviceLabel, Kind kind, const Facts& facts);

  // --- Composing ----------------------------------------------------------------------------
  struct Environment {
    std::string address;
    Facts facts;
    std::shared_ptr<MailComposer> composer;  // none: the mailto link alone
    std::shared_ptr<UrlOpener> urlOpener;
    Executor* mainActor = nullptr;
    Executor* background = nullptr;
  };
  // Hands the mailto link to the URL opener; the result is not examined.
  static void openMailto(const Environment& environment, std::string_view appLabel, std::string_view deviceLabel,
                         Kind kind);
  // The desktop's mail helper with recipient, subject, body (note included) and attachments;
  // when it is missing or fails, the mailto link (no files, no note) and noMail. Answers on the
  // main actor.
  static void openComposer(const Environment& environment, std::string appLabel, std::string deviceLabel,
                           std::vector<std::filesystem::path> attachments, Kind kind, std::optional<std::string> note,
                           std::move_only_function<void(ComposeOutcome)> done);

  // --- Log gathering ------------------------------------------------------------------------
  using File = SupportAttachments::File;
  using Origin = SupportAttachments::Origin;
  struct Gathered {
    std::vector<File> files;
    std::optional<std::string> failure;  // a sentence for the user; the gathering went on
    bool operator==(const Gathered&) const = default;
  };
  // Main-actor providers; each answers once, on the main actor.
  using OwnProvider = std::function<void(std::move_only_function<void(Gathered)>)>;
  using AdditionalProvider = std::function<void(std::move_only_function<void(std::vector<File>)>)>;

  // What the gathering uses of the world; each function left empty takes the standard one.
  struct LogEnvironment {
    Executor* mainActor = nullptr;
    Executor* background = nullptr;
    // The start of this run's exportable log (DiagnosticsLogExporter::sessionMarker).
    std::function<double()> sessionMarker;
    // DiagnosticsLogExporter::exportLogs with no since date.
    std::function<std::expected<std::filesystem::path, DiagnosticsLogExporter::ExportError>(
        std::string_view appLabel, std::string_view deviceLabel)>
        exportRun;
    // SupportAttachments::prepare.
    std::function<std::vector<std::filesystem::path>(const std::vector<File>&)> prepare;
    // The wall clock, seconds since 2001.
    std::function<double()> now;
  };

  // The retained logs and the run export together stay within this many bytes of file sizes.
  static constexpr std::int64_t retainedLogBudget = 12'582'912;

  // The own provider's files (else the run export) and the additional provider's, staged for
  // attaching; the own provider's failure passes through.
  static void gatherAttachments(const LogEnvironment& environment, std::string appLabel, std::string deviceLabel,
                                Origin origin, OwnProvider own, AdditionalProvider additional,
                                std::move_only_function<void(std::vector<std::filesystem::path>, std::optional<std::string>)> done);
  // This run's diagnostic export as one run file; a failure sentence when it cannot be made.
  static void currentRunLog(const LogEnvironment& environment, std::string appLabel, std::string deviceLabel,
                            Origin origin, std::move_only_function<void(Gathered)> done);
  // The recorder's session logs and the previous run's log, newest first, as far as they fit
  // the budget together with the run export, followed by the run export.
  static void retainedLogs(const LogEnvironment& environment, std::shared_ptr<SessionLogRecorder> recorder,
                           std::string appLabel, std::string deviceLabel, Origin origin,
                           std::move_only_function<void(Gathered)> done);
  // The live session log brought up to date, else the run export.
  static void currentSessionLog(const LogEnvironment& environment, std::shared_ptr<SessionLogRecorder> recorder,
                                std::string appLabel, std::string deviceLabel, Origin origin,
                                std::move_only_function<void(Gathered)> done);
  // A session log as an attachment: its start from its file name, else its modification date,
  // else `now`.
  static File sessionFile(const std::filesystem::path& url, const Origin& origin, double now);

  // How many of the retained files (sizes in order; none when unreadable) are kept next to run
  // files of the given sizes: the walk stops at the first that does not fit; an unreadable size
  // counts as 0 and fits while the remaining budget is not below 0.
  static std::size_t keptWithinBudget(const std::vector<std::optional<std::int64_t>>& retainedSizes,
                                      const std::vector<std::optional<std::int64_t>>& runSizes);
  // The failure sentence of a run export that could not be made.
  static std::string runExportFailure(const DiagnosticsLogExporter::ExportError& error);

  TavrelSupport() = delete;
};

}  // namespace tavrel
