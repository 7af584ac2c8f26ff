#include "host/ui/design_kit.h"

#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

#include "base/check.h"
#include "host/ui/contact_support_model.h"
#include "host/ui/diagnostics_log_model.h"
#include "host/ui/display_arrangement_canvas_model.h"

static void loadDesignResources() {
  Q_INIT_RESOURCE(design);
  Q_INIT_RESOURCE(settings);
}

namespace tavrel {

namespace {

constexpr const char* kModelsURI = "Tavrel.DesignModels";
constexpr const char* kHolderName = "tavrelDesignKitServices";

// Keeps the services with the engine, found again by its object name.
class DesignServicesHolder : public QObject {
  Q_OBJECT

 public:
  DesignServicesHolder(DesignKit::Services services, QObject* parent)
      : QObject(parent), services_(std::move(services)) {
    setObjectName(kHolderName);
  }
  const DesignKit::Services& services() const { return services_; }

 private:
  DesignKit::Services services_;
};

void registerDesignModels() {
  static const bool registered = [] {
    DisplayArrangementCanvasModel::registerType(kModelsURI);
    ContactSupportModel::registerType(kModelsURI);
    DiagnosticsLogModel::registerType(kModelsURI);
    return true;
  }();
  (void)registered;
}

}  // namespace

void DesignKit::install(QQmlEngine& engine) {
  loadDesignResources();
  registerDesignModels();
  engine.addImportPath(QString::fromUtf8(importPath.data(), static_cast<qsizetype>(importPath.size())));
}

void DesignKit::provide(QQmlEngine& engine, Services services) {
  TAVREL_CHECK(services.mainActor && services.background, "the design kit needs the main actor and a queue");
  if (services.mail.address.empty()) services.mail.address = TavrelSupport::address();
  if (services.mail.facts == TavrelSupport::Facts{}) services.mail.facts = TavrelSupport::Facts::current();
  services.mail.mainActor = services.mainActor;
  services.mail.background = services.background;
  services.logs.mainActor = services.mainActor;
  services.logs.background = services.background;
  if (!services.exportLog) {
    services.exportLog = [](std::string_view appLabel, std::string_view deviceLabel) {
      return DiagnosticsLogExporter::exportLogs(appLabel, deviceLabel, std::nullopt);
    };
  }
  if (!services.clearLog) services.clearLog = [] { DiagnosticsLogExporter::clearLogs(); };
  delete engine.findChild<DesignServicesHolder*>(kHolderName, Qt::FindDirectChildrenOnly);
  new DesignServicesHolder(std::move(services), &engine);
}

void DesignKit::withdraw(QQmlEngine& engine) {
  delete engine.findChild<DesignServicesHolder*>(kHolderName, Qt::FindDirectChildrenOnly);
}

void DesignKit::setColorScheme(QQmlEngine& engine, std::string_view scheme) {
  // The tokens' singleton, reached through an object that holds it.
  QQmlComponent component(&engine);
  component.setData("import QtQml\nimport Tavrel.Design\nQtObject { readonly property var d: Design }", QUrl());
  std::unique_ptr<QObject> holder(component.create());
  auto* design = holder ? holder->property("d").value<QObject*>() : nullptr;
  if (!design) return;
  design->setProperty("colorScheme", QString::fromUtf8(scheme.data(), static_cast<qsizetype>(scheme.size())));
}

const DesignKit::Services* DesignKit::services(const QObject& inEngineOf) {
  QQmlEngine* engine = qmlEngine(&inEngineOf);
  if (!engine) return nullptr;
  const auto* holder = engine->findChild<DesignServicesHolder*>(kHolderName, Qt::FindDirectChildrenOnly);
  return holder ? &holder->services() : nullptr;
}

}  // namespace tavrel

#include "design_kit.moc"
