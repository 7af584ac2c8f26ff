#include "platform/system/priority_inheriting_mutex.h"

#include <pthread.h>

#include "base/check.h"

namespace tavrel {

struct PriorityInheritingMutex::Native {
  pthread_mutex_t mutex;
};

PriorityInheritingMutex::PriorityInheritingMutex() : native_(std::make_unique<Native>()) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Supported by every Linux kernel this runs on; a plain mutex is the fallback.
  if (pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) != 0 ||
      pthread_mutex_init(&native_->mutex, &attributes) != 0) {
    pthread_mutex_init(&native_->mutex, nullptr);
  }
  pthread_mutexattr_destroy(&attributes);
}

PriorityInheritingMutex::~PriorityInheritingMutex() { pthread_mutex_destroy(&native_->mutex); }

void PriorityInheritingMutex::lock() {
  const int locked = pthread_mutex_lock(&native_->mutex);
  TAVREL_CHECK(locked == 0, "a priority-inheriting mutex could not be locked");
}

bool PriorityInheritingMutex::try_lock() { return pthread_mutex_trylock(&native_->mutex) == 0; }

void PriorityInheritingMutex::unlock() { pthread_mutex_unlock(&native_->mutex); }

}  // namespace tavrel
