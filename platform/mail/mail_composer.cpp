#include "platform/mail/mail_composer.h"

#include "platform/mail/linux/xdg_email_composer.h"
#include "platform/mail/sim/sim_mail_composer.h"

namespace tavrel {

std::string_view describe(MailComposeError error) {
  switch (error) {
    case MailComposeError::unavailable:
      return "the desktop's mail helper could not be started";
    case MailComposeError::refused:
      return "the desktop's mail helper could not open a new mail";
  }
  return "unknown";
}

std::shared_ptr<MailComposer> makeMailComposer(MailComposerKind kind) {
  if (kind == MailComposerKind::real) return std::make_shared<XdgEmailComposer>();
  return std::make_shared<SimMailComposer>();
}

}  // namespace tavrel
