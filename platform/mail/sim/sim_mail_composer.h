#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/mail/mail_composer.h"

namespace tavrel {

// Records the drafts it was given, in order; answers with the error it is told to, when any.
class SimMailComposer final : public MailComposer {
 public:
  std::expected<void, MailComposeError> compose(const MailDraft& draft) override;
  std::vector<MailDraft> composed() const;
  // None: every draft opens. An error: every draft fails with it and is not recorded.
  void setFailure(std::optional<MailComposeError> failure);

 private:
  mutable std::mutex lock_;
  std::vector<MailDraft> composed_;
  std::optional<MailComposeError> failure_;
};

}  // namespace tavrel
