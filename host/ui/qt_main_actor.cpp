#include "host/ui/qt_main_actor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <cmath>
#include <limits>

namespace tavrel {

QtMainActor::QtMainActor() : Executor("main"), context_(std::make_unique<QObject>()) {}

QtMainActor::~QtMainActor() { retire(); }

void QtMainActor::post(Closure task) {
  // Qt copies the functor it queues; the task itself is move-only.
  auto shared = std::make_shared<Closure>(std::move(task));
  QMetaObject::invokeMethod(
      context_.get(),
      [this, shared] {
        detail::RunScope scope(this);
        (*shared)();
      },
      Qt::QueuedConnection);
}

TimerHandle QtMainActor::postAfter(double seconds, Closure task) {
  auto delayed = std::make_shared<detail::DelayedTask>(std::move(task));
  TimerHandle handle(delayed);
  auto fire = std::make_shared<detail::FireDelayed>(delayed);
  const double clamped = detail::clampDelay(seconds) * 1000.0;
  const int milliseconds =
      clamped >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                       : static_cast<int>(std::ceil(clamped));
  // Timers belong to the thread that starts them: the timer is started on the main thread.
  post([this, fire = std::move(fire), milliseconds]() mutable {
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, context_.get(), [this, fire] {
      detail::RunScope scope(this);
      (*fire)();
    });
  });
  return handle;
}

const Clock& QtMainActor::clock() const { return Clock::system(); }

int QtMainActor::run() {
  detail::RunScope scope(this);
  return QCoreApplication::exec();
}

void QtMainActor::stop() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace tavrel
