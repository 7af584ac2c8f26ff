#include "platform/mail/linux/xdg_email_composer.h"

#include "platform/system/spawn_program.h"

namespace tavrel {

std::vector<std::string> XdgEmailComposer::arguments(const MailDraft& draft) {
  std::vector<std::string> out{"--utf8", "--subject", draft.subject, "--body", draft.body};
  for (const auto& file : draft.attachments) {
    out.push_back("--attach");
    out.push_back(file.string());
  }
  // A recipient is a positional argument: one that looks like an option is left out rather
  // than read as one.
  for (const auto& recipient : draft.recipients) {
    if (!recipient.empty() && recipient.front() != '-') out.push_back(recipient);
  }
  return out;
}

std::expected<void, MailComposeError> XdgEmailComposer::compose(const MailDraft& draft) {
  std::vector<std::string> argv{options_.program};
  for (auto& argument : arguments(draft)) argv.push_back(std::move(argument));
  const ProgramRun run = runProgram(argv, {.waitSeconds = options_.waitSeconds, .searchPath = options_.searchPath});
  switch (run.outcome) {
    case ProgramRun::Outcome::notStarted:
      return std::unexpected(MailComposeError::unavailable);
    case ProgramRun::Outcome::running:
      return {};
    case ProgramRun::Outcome::exited:
      if (run.exitCode == 0) return {};
      return std::unexpected(MailComposeError::refused);
    case ProgramRun::Outcome::signalled:
      return std::unexpected(MailComposeError::refused);
  }
  return std::unexpected(MailComposeError::refused);
}

}  // namespace tavrel
