#include "host/ui/qml_view_models.h"

#include <QDirIterator>
#include <QFile>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QSet>

#include <map>

namespace tavrel {

namespace {

// The names a QML file may reach on an object of `type`: its properties, methods and signals.
QSet<QString> memberNames(const QMetaObject& type) {
  QSet<QString> names;
  for (int i = 0; i < type.propertyCount(); ++i) names.insert(QString::fromUtf8(type.property(i).name()));
  for (int i = 0; i < type.methodCount(); ++i) names.insert(QString::fromUtf8(type.method(i).name()));
  return names;
}

}  // namespace

QStringList QmlViewModels::unknownUses(const QQmlEngine& engine) {
  std::map<QString, QSet<QString>> members;
  for (const QString& name : engine.property(kNamesProperty).toStringList()) {
    const auto* object = engine.property(propertyName(name.toUtf8().constData()).c_str()).value<QObject*>();
    if (object) members[name] = memberNames(*object->metaObject());
  }
  QStringList unknown;
  if (members.empty()) return unknown;
  QStringList alternatives;
  for (const auto& [name, names] : members) alternatives.push_back(QRegularExpression::escape(name));
  // NAME.member, not preceded by a letter, digit, dot or underscore (so `x.App.y` or `MyApp.y`
  // are someone else's).
  const QRegularExpression use(QString("(?<![\\w.])(%1)\\.([A-Za-z_]\\w*)").arg(alternatives.join('|')));
  QDirIterator files(":/tavrel", {"*.qml"}, QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString path = files.next();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    for (qsizetype line = 0; line < lines.size(); ++line) {
      auto matches = use.globalMatch(lines[line]);
      while (matches.hasNext()) {
        const auto match = matches.next();
        if (!members[match.captured(1)].contains(match.captured(2))) {
          unknown.push_back(QString("%1:%2 %3").arg(path).arg(line + 1).arg(match.captured(0)));
        }
      }
    }
  }
  return unknown;
}

bool QmlViewModels::invoke(QObject& object, const std::string& name, const QVariant& value) {
  const QMetaObject& type = *object.metaObject();
  for (int i = type.methodOffset(); i < type.methodCount(); ++i) {
    const QMetaMethod method = type.method(i);
    if (method.name() != QByteArray::fromStdString(name) || method.methodType() != QMetaMethod::Method) continue;
    if (method.parameterCount() == 0) return method.invoke(&object, Qt::DirectConnection);
    if (method.parameterCount() != 1) continue;
    QVariant argument = value;
    if (!argument.convert(method.parameterMetaType(0))) return false;
    return method.invoke(&object, Qt::DirectConnection,
                         QGenericArgument(method.parameterMetaType(0).name(), argument.constData()));
  }
  return false;
}

}  // namespace tavrel
