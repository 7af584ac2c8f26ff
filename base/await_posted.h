#pragma once

#include "base/executor.h"

namespace tavrel {

// Waits up to `seconds` on this thread for every task posted to `queue` before the call to
// have run: true when they have. Unlike sync(), a backlog cannot hold the caller past its
// bound, so a stop that must end in time waits this way. Never from a task of `queue` (it
// would wait for itself).
bool awaitPosted(Executor& queue, double seconds);

}  // namespace tavrel
