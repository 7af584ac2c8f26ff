#include "core/design/tavrel_support.h"

#include <utility>

#include "base/check.h"
#include "base/executor.h"
#include "base/percent_encoding.h"
#include "core/design/tavrel_build_info.h"
#include "core/models/machine_model.h"
#include "platform/mail/mail_composer.h"
#include "platform/storage/user_defaults.h"
#include "platform/urlopen/url_opener.h"

namespace tavrel {

namespace {

constexpr std::string_view kIssueSubject = "Tavrel support";
constexpr std::string_view kSuggestionSubject = "Tavrel suggestion";
constexpr std::string_view kSubjectSeparator = " — ";
constexpr std::string_view kMarkerLine = "—— please keep the lines below ——\n";
constexpr std::string_view kIssuePrompt = "What happened?\n\n\nWhat did you expect instead?\n\n";
constexpr std::string_view kSuggestionPrompt = "What would you like Tavrel to do?\n\n\nWhat would you use it for?\n\n";
constexpr std::string_view kIssueClosing =
    "Attached: recent Tavrel logs — device and connection details, nothing about your screen.";
constexpr std::string_view kModelSeparator = " · ";
constexpr std::string_view kMissingValue = "?";

bool isAddressCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '%' || c == '+' || c == '-';
}

}  // namespace

std::string_view TavrelSupport::footnote(Kind kind) {
  switch (kind) {
    case Kind::issue:
      return "Attaches recent logs — device and connection details, nothing about your screen. Nothing is sent "
             "until you send it.";
    case Kind::suggestion:
      return "No logs, no diagnostics — just your message.";
  }
  return {};
}

bool TavrelSupport::isPlainAddress(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  if (address.front() == '-' || address.front() == '.') return false;
  for (const char c : address) {
    if (c != '@' && !isAddressCharacter(c)) return false;
  }
  const std::string_view domain = address.substr(at + 1);
  return domain.find('%') == std::string_view::npos && domain.find('+') == std::string_view::npos &&
         domain.find('.') != std::string_view::npos;
}

std::string TavrelSupport::address(const UserDefaults& defaults) {
  if (auto chosen = defaults.stringValue(addressKey); chosen && isPlainAddress(*chosen)) return *chosen;
  return std::string(TavrelBuildInfo::supportAddress());
}

std::string TavrelSupport::address() { return address(UserDefaults()); }

std::string TavrelSupport::versionString(std::string_view version, std::string_view build) {
  const auto shown = [](std::string_view value) { return value.empty() ? kMissingValue : value; };
  return std::string(shown(version)) + " (" + std::string(shown(build)) + ")";
}

std::string TavrelSupport::versionString() {
  return versionString(TavrelBuildInfo::version(), TavrelBuildInfo::buildNumber());
}

std::string TavrelSupport::osString(const MachineFacts::OsRelease& release) {
  if (release.prettyName) {
    // Rolling releases name no version in PRETTY_NAME; add the number when there is one.
    if (release.versionID && release.prettyName->find(*release.versionID) == std::string::npos) {
      return *release.prettyName + " " + *release.versionID;
    }
    return *release.prettyName;
  }
  if (release.name) {
    if (release.version) return *release.name + " " + *release.version;
    if (release.versionID) return *release.name + " " + *release.versionID;
    return *release.name;
  }
  return "Linux";
}

std::string TavrelSupport::osString() { return osString(MachineFacts::osRelease()); }

std::string TavrelSupport::hardwareModel() { return MachineModel::identifier(); }

TavrelSupport::Facts TavrelSupport::Facts::current() {
  return {versionString(), osString(), TavrelSupport::hardwareModel()};
}

std::string TavrelSupport::subject(std::string_view appLabel, Kind kind, const Facts& facts) {
  std::string out(kind == Kind::issue ? kIssueSubject : kSuggestionSubject);
  out += kSubjectSeparator;
  out += appLabel;
  out += ' ';
  out += facts.version;
  return out;
}

std::string TavrelSupport::body(std::string_view appLabel, std::string_view deviceLabel, Kind kind,
                                const std::optional<std::string>& note, const Facts& facts) {
  std::string block(kMarkerLine);
  block += appLabel;
  block += ' ';
  block += facts.version;
  block += '\n';
  block += facts.os;
  block += '\n';
  block += facts.hardwareModel;
  block += kModelSeparator;
  block += deviceLabel;
  if (note) block += "\n" + *note;
  if (kind == Kind::suggestion) return std::string(kSuggestionPrompt) + block;
  return std::string(kIssuePrompt) + block + "\n\n" + std::string(kIssueClosing);
}

std::optional<std::string> TavrelSupport::mailtoURL(std::string_view address, std::string_view appLabel,
                                                    std::string_view deviceLabel, Kind kind, const Facts& facts) {
  if (!isPlainAddress(address)) return std::nullopt;
  // Each value percent-encoded: nothing in it can end it or add a header to the link.
  return "mailto:" + std::string(address) + "?subject=" + percentEncoded(subject(appLabel, kind, facts)) +
         "&body=" + percentEncoded(body(appLabel, deviceLabel, kind, std::nullopt, facts));
}

void TavrelSupport::openMailto(const Environment& environment, std::string_view appLabel,
                               std::string_view deviceLabel, Kind kind) {
  const auto url = mailtoURL(environment.address, appLabel, deviceLabel, kind, environment.facts);
  if (!url || !environment.urlOpener) return;
  (void)environment.urlOpener->open(*url);
}

void TavrelSupport::openComposer(const Environment& environment, std::string appLabel, std::string deviceLabel,
                                 std::vector<std::filesystem::path> attachments, Kind kind,
                                 std::optional<std::string> note, std::move_only_function<void(ComposeOutcome)> done) {
  TAVREL_CHECK(environment.mainActor && environment.background, "TavrelSupport needs the main actor and a queue");
  requireOn(*environment.mainActor);
  MailDraft draft{{environment.address},
                  subject(appLabel, kind, environment.facts),
                  body(appLabel, deviceLabel, kind, note, environment.facts),
                  std::move(attachments)};
  // An address the mail helper could misread is never handed to it: the mailto link refuses
  // it too, so the outcome is noMail.
  auto composer = isPlainAddress(environment.address) ? environment.composer : nullptr;
  auto finish = [environment, appLabel = std::move(appLabel), deviceLabel = std::move(deviceLabel), kind,
                 done = std::move(done)](bool composed) mutable {
    if (composed) {
      done(ComposeOutcome::composed);
      return;
    }
    openMailto(environment, appLabel, deviceLabel, kind);
    done(ComposeOutcome::noMail);
  };
  if (!composer) {
    finish(false);
    return;
  }
  environment.background->post([composer = std::move(composer), draft = std::move(draft),
                                main = environment.mainActor->weak(), finish = std::move(finish)]() mutable {
    const bool composed = composer->compose(draft).has_value();
    main.post([finish = std::move(finish), composed]() mutable { finish(composed); });
  });
}

}  // namespace tavrel
