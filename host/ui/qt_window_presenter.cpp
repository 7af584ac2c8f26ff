#include "host/ui/qt_window_presenter.h"

#include "base/check.h"

#include <QBuffer>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include "core/logging/tavrel_log_sink.h"
#include "host/ui/qml_view_models.h"

namespace tavrel {

// The navigation as the Settings window reads and writes it: the page by its name, and the
// device-details request (empty: none). Main actor, as the QML engine is.
class SettingsNavigationBridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY tabChanged)
  Q_PROPERTY(QString deviceDetailsRequest READ deviceDetailsRequest WRITE setDeviceDetailsRequest NOTIFY
                 deviceDetailsRequestChanged)

 public:
  explicit SettingsNavigationBridge(HostSettingsNavigation& navigation) : navigation_(navigation) {
    observations_.push_back(navigation_.tab.observe([this] { Q_EMIT tabChanged(); }));
    observations_.push_back(navigation_.deviceDetailsRequest.observe([this] { Q_EMIT deviceDetailsRequestChanged(); }));
  }
  QString tab() const { return QString::fromStdString(HostSettingsNavigation::tabName(navigation_.tab.get())); }
  void setTab(const QString& name) {
    if (const auto tab = HostSettingsNavigation::tabNamed(name.toStdString())) navigation_.tab.set(*tab);
  }
  QString deviceDetailsRequest() const {
    return QString::fromStdString(navigation_.deviceDetailsRequest.get().value_or(""));
  }
  void setDeviceDetailsRequest(const QString& endpointID) {
    navigation_.deviceDetailsRequest.set(endpointID.isEmpty() ? std::nullopt
                                                              : std::optional(endpointID.toStdString()));
  }

 Q_SIGNALS:
  void tabChanged();
  void deviceDetailsRequestChanged();

 private:
  HostSettingsNavigation& navigation_;
  std::vector<TrackedObservation> observations_;
};

namespace {

const std::map<std::string, const char*>& windowFiles() {
  static const std::map<std::string, const char*> files = {
      {"tavrel", "qrc:/tavrel/AddDeviceWindow.qml"},
      {"help", "qrc:/tavrel/HelpWindow.qml"},
      {"about", "qrc:/tavrel/AboutWindow.qml"},
      {"arrangeDisplays", "qrc:/tavrel/ArrangeDisplaysWindow.qml"},
      {QtWindowPresenter::kSettingsID, "qrc:/tavrel/SettingsWindow.qml"},
  };
  return files;
}

}  // namespace

std::vector<std::uint8_t> pngOfWindow(QQuickWindow& window) {
  const QImage image = window.grabWindow();
  if (image.isNull()) return {};
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

QtWindowPresenter::QtWindowPresenter(Executor& mainActor, QQmlEngine& engine)
    : mainActor_(mainActor), engine_(engine), navigationBridge_(std::make_unique<SettingsNavigationBridge>(navigation_)) {
  QmlViewModels::provide(engine_, "Navigation", static_cast<SettingsNavigationBridge*>(navigationBridge_.get()));
}

QtWindowPresenter::~QtWindowPresenter() {
  *alive_ = false;
  for (auto& [id, window] : windows_) delete window;
}

bool QtWindowPresenter::isWindowID(const std::string& windowID) { return windowFiles().contains(windowID); }

QQuickWindow* QtWindowPresenter::windowFor(const std::string& windowID) {
  if (const auto found = windows_.find(windowID); found != windows_.end()) return found->second;
  QQmlComponent component(&engine_, QUrl(QString::fromUtf8(windowFiles().at(windowID))));
  QObject* object = component.create();
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    delete object;
    TavrelLogSink::emit("TavrelMac: window %@ could not be made: %@", windowID, component.errorString().toStdString());
    return nullptr;
  }
  window->setObjectName(QString::fromStdString(windowID));
  windows_[windowID] = window;
  ++made_[windowID];
  return window;
}

void QtWindowPresenter::raise(const std::string& windowID) {
  const auto found = windows_.find(windowID);
  if (found == windows_.end() || !found->second->isVisible()) return;
  found->second->raise();
  found->second->requestActivate();
}

void QtWindowPresenter::openWindow(const std::string& windowID) {
  requireOn(mainActor_);
  if (!isWindowID(windowID)) {
    TavrelLogSink::emit("TavrelMac: no window is called %@", windowID);
    return;
  }
  if (willOpen_) willOpen_();
  QQuickWindow* window = windowFor(windowID);
  if (!window) return;
  window->show();
  raise(windowID);
  // A window that the window manager maps late is raised once more.
  mainActor_.postAfter(kSecondRaiseSeconds, [this, alive = std::weak_ptr<bool>(alive_), windowID] {
    if (alive.lock()) raise(windowID);
  });
}

void QtWindowPresenter::openSettings(SettingsTab tab) {
  requireOn(mainActor_);
  navigation_.tab.set(tab);
  openWindow(kSettingsID);
}

int QtWindowPresenter::madeCount(const std::string& windowID) const {
  const auto found = made_.find(windowID);
  return found == made_.end() ? 0 : found->second;
}

bool QtWindowPresenter::isVisible(const std::string& windowID) const {
  const auto found = windows_.find(windowID);
  return found != windows_.end() && found->second->isVisible();
}

bool QtWindowPresenter::anyVisible() const {
  for (const auto& [id, window] : windows_) {
    if (window->isVisible()) return true;
  }
  return false;
}

std::vector<std::uint8_t> QtWindowPresenter::imagePNG(const std::string& windowID) const {
  const auto found = windows_.find(windowID);
  if (found == windows_.end()) return {};
  return pngOfWindow(*found->second);
}

}  // namespace tavrel

#include "qt_window_presenter.moc"
