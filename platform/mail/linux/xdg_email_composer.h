#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/mail/mail_composer.h"

namespace tavrel {

// Hands a draft to xdg-email (xdg-utils), which opens the user's preferred mail program:
//   xdg-email --utf8 --subject SUBJECT --body BODY --attach FILE ... RECIPIENT ...
// a fixed argument vector, no shell. It counts as composed when xdg-email ends with status
// 0, or still runs after the wait (some mail programs keep it in the foreground while their
// compose window is open).
class XdgEmailComposer final : public MailComposer {
 public:
  struct Options {
    std::string program = "xdg-email";
    // Where to look the program up; this process's PATH when none.
    std::optional<std::string> searchPath;
    double waitSeconds = 20.0;
  };

  XdgEmailComposer() = default;
  explicit XdgEmailComposer(Options options) : options_(std::move(options)) {}
  std::expected<void, MailComposeError> compose(const MailDraft& draft) override;

  // The arguments after the program's name.
  static std::vector<std::string> arguments(const MailDraft& draft);

 private:
  Options options_;
};

}  // namespace tavrel
