#include "host/ui/diagnostics_log_model.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>

#include "base/executor.h"
#include "host/ui/design_kit.h"
#include "platform/reveal/file_revealer.h"
#include "platform/storage/file_info.h"

namespace tavrel {

namespace {

class LogControlsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString appLabel MEMBER appLabel_ NOTIFY labelsChanged)
  Q_PROPERTY(QString deviceLabel MEMBER deviceLabel_ NOTIFY labelsChanged)
  Q_PROPERTY(QString exportPath READ exportPath NOTIFY stateChanged)
  Q_PROPERTY(QString exportError READ exportError NOTIFY stateChanged)
  Q_PROPERTY(int refreshGeneration READ refreshGeneration NOTIFY stateChanged)
  Q_PROPERTY(bool canShare READ canShare CONSTANT)

 public:
  using QObject::QObject;

  QString exportPath() const { return exportPath_; }
  QString exportError() const { return exportError_; }
  int refreshGeneration() const { return refreshGeneration_; }
  bool canShare() const {
    const auto* s = DesignKit::services(*this);
    return s && s->revealer;
  }

  Q_INVOKABLE double exportSize() const {
    if (exportPath_.isEmpty()) return -1;
    const auto info = FileInfo::of(exportPath_.toStdString());
    if (!info || info->kind != FileInfo::Kind::regular) return -1;
    return static_cast<double>(info->size);
  }

  Q_INVOKABLE void refreshExport() {
    const auto* s = DesignKit::services(*this);
    if (!s) return;
    exportError_.clear();
    const int run = ++refreshGeneration_;
    Q_EMIT stateChanged();
    s->background->post([exportLog = s->exportLog, app = appLabel_.toStdString(), device = deviceLabel_.toStdString(),
                         main = s->mainActor->weak(), self = QPointer<LogControlsModel>(this), run] {
      auto exported = exportLog(app, device);
      main.post([self, run, exported = std::move(exported)] {
        // A later run (another appearance, a clear) makes this one's result void.
        if (!self || self->refreshGeneration_ != run) return;
        if (exported) {
          self->exportPath_ = QString::fromStdString(exported->string());
        } else {
          self->exportError_ = QString::fromStdString(exported.error().description());
        }
        Q_EMIT self->stateChanged();
      });
    });
  }

  Q_INVOKABLE void clearLog() {
    const auto* s = DesignKit::services(*this);
    if (!s) return;
    s->clearLog();
    exportPath_.clear();
    refreshExport();
  }

  Q_INVOKABLE void shareLog() {
    const auto* s = DesignKit::services(*this);
    if (!s || !s->revealer || exportPath_.isEmpty()) return;
    s->background->post([revealer = s->revealer, file = std::filesystem::path(exportPath_.toStdString())] {
      (void)revealer->reveal({file});
    });
  }

 Q_SIGNALS:
  void labelsChanged();
  void stateChanged();

 private:
  QString appLabel_;
  QString deviceLabel_;
  QString exportPath_;
  QString exportError_;
  int refreshGeneration_ = 0;
};

}  // namespace

void DiagnosticsLogModel::registerType(const char* uri) {
  qmlRegisterType<LogControlsModel>(uri, 1, 0, "DiagnosticsLogModel");
}

}  // namespace tavrel

#include "diagnostics_log_model.moc"
