#pragma once

// Included by this folder's sources only: it reads Qt's headers.
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariant>

#include <string>

namespace tavrel {

// The windows' view models: typed objects whose properties the QML reads and whose
// Q_INVOKABLE methods it calls, each given to an engine as a singleton of the module
// `Tavrel.Host` (`import Tavrel.Host`, then `App.openSettings()`). An engine's singletons are
// its own, so engines made one after another (as tests make them) never share one.
class QmlViewModels {
 public:
  static constexpr const char* kModule = "Tavrel.Host";

  // Gives `engine` the singleton `name`, of type T, which stays `object`'s caller's to own and
  // must outlive the engine. Main thread.
  template <class T>
  static void provide(QQmlEngine& engine, const char* name, T* object) {
    engine.setProperty(propertyName(name).c_str(), QVariant::fromValue<QObject*>(object));
    QStringList names = engine.property(kNamesProperty).toStringList();
    if (!names.contains(QString::fromUtf8(name))) names.push_back(QString::fromUtf8(name));
    engine.setProperty(kNamesProperty, names);
    static const bool registered = [name] {
      qmlRegisterSingletonType<T>(kModule, 1, 0, name, [key = propertyName(name)](QQmlEngine* in, QJSEngine*) {
        auto* found = in->property(key.c_str()).template value<QObject*>();
        if (found) QQmlEngine::setObjectOwnership(found, QQmlEngine::CppOwnership);
        return found;
      });
      return true;
    }();
    (void)registered;
  }

  // Every use of a singleton of `engine` in the QML the program carries (NAME.member) names a
  // property, method or signal that its type has: a misspelt call fails here, as the windows
  // load, and never goes quiet when pressed. The uses that name nothing, as "File:line NAME.member".
  static QStringList unknownUses(const QQmlEngine& engine);

  // Calls the method `name` of `object` as the QML would, with `value` converted to its one
  // parameter (none for a method without); false when there is no such method or the value
  // does not convert. For the terminal's and the tests' presses.
  static bool invoke(QObject& object, const std::string& name, const QVariant& value = {});

 private:
  static constexpr const char* kNamesProperty = "tavrelViewModelNames";
  static std::string propertyName(const char* name) { return std::string("tavrelViewModel_") + name; }
};

}  // namespace tavrel
