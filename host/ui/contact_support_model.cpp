#include "host/ui/contact_support_model.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QStringList>

#include "base/executor.h"
#include "core/design/tavrel_support.h"
#include "host/ui/design_kit.h"
#include "platform/reveal/file_revealer.h"

namespace tavrel {

namespace {

QString qString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

class SupportButtonModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString appLabel MEMBER appLabel_ NOTIFY labelsChanged)
  Q_PROPERTY(QString deviceLabel MEMBER deviceLabel_ NOTIFY labelsChanged)
  Q_PROPERTY(QString kind MEMBER kind_ NOTIFY labelsChanged)
  Q_PROPERTY(QString ownAttachments MEMBER ownAttachments_ NOTIFY labelsChanged)
  Q_PROPERTY(QString kindFootnote READ kindFootnote NOTIFY labelsChanged)
  Q_PROPERTY(QString address READ address CONSTANT)
  Q_PROPERTY(bool canShare READ canShare CONSTANT)
  Q_PROPERTY(QStringList attachments READ attachments NOTIFY stateChanged)
  Q_PROPERTY(bool isPreparing READ isPreparing NOTIFY stateChanged)
  Q_PROPERTY(QString failure READ failure NOTIFY stateChanged)
  Q_PROPERTY(bool noticeNoMail READ noticeNoMail NOTIFY stateChanged)
  Q_PROPERTY(int presses READ presses NOTIFY stateChanged)

 public:
  using QObject::QObject;

  QString kindFootnote() const { return qString(TavrelSupport::footnote(supportKind())); }
  QString address() const {
    const auto* s = DesignKit::services(*this);
    return s ? QString::fromStdString(s->mail.address) : QString();
  }
  bool canShare() const {
    const auto* s = DesignKit::services(*this);
    return s && s->revealer;
  }
  QStringList attachments() const { return attachments_; }
  bool isPreparing() const { return isPreparing_; }
  QString failure() const { return failure_; }
  bool noticeNoMail() const { return noticeNoMail_; }
  int presses() const { return presses_; }

  // Returns at once; the work runs as a task of the main actor.
  Q_INVOKABLE void press() {
    const auto* s = DesignKit::services(*this);
    if (!s || isPreparing_) return;
    failure_.clear();
    isPreparing_ = true;
    ++presses_;
    Q_EMIT stateChanged();
    s->mainActor->post([self = QPointer<SupportButtonModel>(this)] {
      if (self) self->run();
    });
  }

  // The staged files in the file manager, as a share sheet would offer them.
  Q_INVOKABLE void shareLogs() {
    const auto* s = DesignKit::services(*this);
    if (!s || !s->revealer || attachments_.isEmpty()) return;
    std::vector<std::filesystem::path> files;
    for (const auto& file : attachments_) files.emplace_back(file.toStdString());
    s->background->post([revealer = s->revealer, files = std::move(files)] { (void)revealer->reveal(files); });
  }

 Q_SIGNALS:
  void labelsChanged();
  void stateChanged();

 private:
  TavrelSupport::Kind supportKind() const {
    return kind_ == QStringLiteral("suggestion") ? TavrelSupport::Kind::suggestion : TavrelSupport::Kind::issue;
  }

  void run() {
    const auto* s = DesignKit::services(*this);
    if (!s) return;
    if (supportKind() == TavrelSupport::Kind::suggestion) {
      attachments_.clear();
      failure_.clear();
      isPreparing_ = false;
      Q_EMIT stateChanged();
      compose(*s, {});
      return;
    }
    const std::string device = deviceLabel_.toStdString();
    TavrelSupport::OwnProvider own;
    if (ownAttachments_ == QStringLiteral("retainedLogs") && s->sessionLogs) {
      own = [logs = s->logs, recorder = s->sessionLogs, app = appLabel_.toStdString(),
             device](std::move_only_function<void(TavrelSupport::Gathered)> done) {
        TavrelSupport::retainedLogs(logs, recorder, app, device, TavrelSupport::Origin::host(device), std::move(done));
      };
    }
    TavrelSupport::gatherAttachments(
        s->logs, appLabel_.toStdString(), device, TavrelSupport::Origin::host(device), std::move(own), nullptr,
        [self = QPointer<SupportButtonModel>(this)](std::vector<std::filesystem::path> urls,
                                                    std::optional<std::string> failure) {
          if (!self) return;
          self->attachments_.clear();
          for (const auto& url : urls) self->attachments_.push_back(QString::fromStdString(url.string()));
          self->failure_ = failure ? QString::fromStdString(*failure) : QString();
          self->isPreparing_ = false;
          Q_EMIT self->stateChanged();
          if (const auto* services = DesignKit::services(*self)) self->compose(*services, std::move(urls));
        });
  }

  void compose(const DesignKit::Services& s, std::vector<std::filesystem::path> files) {
    TavrelSupport::openComposer(s.mail, appLabel_.toStdString(), deviceLabel_.toStdString(), std::move(files),
                                supportKind(), std::nullopt,
                                [self = QPointer<SupportButtonModel>(this)](TavrelSupport::ComposeOutcome outcome) {
                                  if (!self) return;
                                  self->noticeNoMail_ = outcome == TavrelSupport::ComposeOutcome::noMail;
                                  Q_EMIT self->stateChanged();
                                });
  }

  QString appLabel_;
  QString deviceLabel_;
  QString kind_ = QStringLiteral("issue");
  QString ownAttachments_;
  QStringList attachments_;
  bool isPreparing_ = false;
  QString failure_;
  bool noticeNoMail_ = false;
  int presses_ = 0;
};

}  // namespace

void ContactSupportModel::registerType(const char* uri) {
  qmlRegisterType<SupportButtonModel>(uri, 1, 0, "ContactSupportModel");
}

}  // namespace tavrel

#include "contact_support_model.moc"
