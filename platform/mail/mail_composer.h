#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// One new mail for the user to review and send: nothing is sent by the program itself.
struct MailDraft {
  std::vector<std::string> recipients;
  std::string subject;
  std::string body;
  std::vector<std::filesystem::path> attachments;  // local files, in order
  bool operator==(const MailDraft&) const = default;
};

// Why no composer came up.
enum class MailComposeError : std::uint8_t {
  unavailable,  // the desktop's mail helper is not installed or could not be started
  refused,      // it ran and reported a failure (no mail program, a file it cannot attach, ...)
};

std::string_view describe(MailComposeError error);

// Opens the user's mail program with a new mail filled in: the desktop's counterpart of a
// system e-mail sharing service.
class MailComposer {
 public:
  virtual ~MailComposer() = default;
  // Blocks until the mail program has taken the draft (or a bounded wait is over): never on
  // the main actor.
  virtual std::expected<void, MailComposeError> compose(const MailDraft& draft) = 0;
};

enum class MailComposerKind : std::uint8_t { simulated, real };
std::shared_ptr<MailComposer> makeMailComposer(MailComposerKind kind);

}  // namespace tavrel
