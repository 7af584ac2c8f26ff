#pragma once

// Checks of states that must never happen.
//
// TAVREL_CHECK(condition, message) is always on: it guards what would otherwise corrupt
// memory or data. TAVREL_DCHECK(condition, message) is on in debug and test builds (no
// NDEBUG) and compiles to nothing in release builds: use it for costly checks and for the
// thread rules that headers state. A failed check prints where and why, then aborts.
//
// requireOn(executor) is the thread rule of a method bound to one serial queue or to the
// main actor; like TAVREL_DCHECK it is off in release builds.

#include <source_location>
#include <string_view>

namespace tavrel {

class Executor;

namespace detail {
[[noreturn]] void checkFailed(std::string_view condition, std::string_view message,
                              const std::source_location& where);
// Out of line so that this header needs nothing of the runtime (the fuzz targets build it
// with another standard library).
void requireOn(const Executor& executor, const std::source_location& where);
void requireOff(const Executor& executor, const std::source_location& where);
}  // namespace detail

#ifdef NDEBUG
inline constexpr bool kDChecksOn = false;
#else
inline constexpr bool kDChecksOn = true;
#endif

}  // namespace tavrel

#define TAVREL_CHECK(condition, message)                                                    \
  do {                                                                                      \
    if (!(condition)) [[unlikely]]                                                          \
      ::tavrel::detail::checkFailed(#condition, (message), std::source_location::current()); \
  } while (false)

#ifdef NDEBUG
#define TAVREL_DCHECK(condition, message) \
  do {                                    \
    if (false) (void)(condition);         \
  } while (false)
#else
#define TAVREL_DCHECK(condition, message) TAVREL_CHECK(condition, message)
#endif

namespace tavrel {

// Aborts (debug and test builds) unless the calling thread holds `executor`.
inline void requireOn(const Executor& executor,
                      const std::source_location& where = std::source_location::current()) {
  if constexpr (kDChecksOn) detail::requireOn(executor, where);
}

// Aborts (debug and test builds) when the calling thread holds `executor`: for calls that
// would wait for the executor they run on.
inline void requireOff(const Executor& executor,
                       const std::source_location& where = std::source_location::current()) {
  if constexpr (kDChecksOn) detail::requireOff(executor, where);
}

}  // namespace tavrel
