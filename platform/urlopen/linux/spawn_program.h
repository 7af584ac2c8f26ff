#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/urlopen/url_opener.h"

namespace tavrel {

// Starts argv[0] (looked up on PATH when it has no slash) with exactly these arguments: no
// shell, standard input from /dev/null. Unless `waitForExit`, the child is reaped in the
// background; with it, a child that could not run its program counts as unavailable.
std::expected<void, UrlOpenError> spawnProgram(const std::vector<std::string>& argv, bool waitForExit);

}  // namespace tavrel
