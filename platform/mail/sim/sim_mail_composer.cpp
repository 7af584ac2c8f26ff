#include "platform/mail/sim/sim_mail_composer.h"

namespace tavrel {

std::expected<void, MailComposeError> SimMailComposer::compose(const MailDraft& draft) {
  std::lock_guard guard(lock_);
  if (failure_) return std::unexpected(*failure_);
  composed_.push_back(draft);
  return {};
}

std::vector<MailDraft> SimMailComposer::composed() const {
  std::lock_guard guard(lock_);
  return composed_;
}

void SimMailComposer::setFailure(std::optional<MailComposeError> failure) {
  std::lock_guard guard(lock_);
  failure_ = failure;
}

}  // namespace tavrel
