#pragma once

namespace tavrel {

// The QML type `ContactSupportModel` (module Tavrel.DesignModels) behind the contact-support
// button: one press gathers and stages the logs (for an issue), opens a new mail to the support
// mailbox with subject, body and files, and when no mail program takes it opens the mailto
// link and raises `noticeNoMail`. Properties set once by the view: appLabel, deviceLabel, kind
// ("issue" or "suggestion"), ownAttachments ("retainedLogs": the session recorder's retained
// logs; empty: this run's export). State: attachments (staged file paths), isPreparing,
// failure (empty when none), noticeNoMail. The mailbox (`address`) and the kind's footnote
// are readable for the view's texts.
class ContactSupportModel {
 public:
  static void registerType(const char* uri);
  ContactSupportModel() = delete;
};

}  // namespace tavrel
