#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// What the window tests do between their steps: run the Qt loop, find and click items, read
// the lines a view logged.
namespace tavrel::testing {

// Runs the Qt loop (and with it the main actor) until `done` holds; false at the deadline.
inline bool runQtUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

// Runs what is already queued: posted tasks and the bindings they touch.
inline void settleQt() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Lets the windows lay out, load their images and paint before a picture is taken or a click
// lands.
inline void letWindowsPaint() {
  QEventLoop loop;
  QTimer::singleShot(300, &loop, &QEventLoop::quit);
  loop.exec();
}

// The visible top-level window of that title; none when there is none.
inline QQuickWindow* windowTitled(const QString& title) {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->title() == title && window->isVisible()) return qobject_cast<QQuickWindow*>(window);
  }
  return nullptr;
}

// The item of that object name under `root` (itself included); none when there is none.
inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (auto* found = findItem(child, name)) return found;
  }
  return nullptr;
}

// A click in the middle of the named item, as a hand would; false when it is not shown.
inline bool clickItem(QQuickWindow& window, const char* name) {
  QQuickItem* item = findItem(window.contentItem(), QString::fromUtf8(name));
  if (!item || !item->isVisible()) return false;
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
  return true;
}

inline bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace tavrel::testing
