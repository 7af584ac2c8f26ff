#pragma once

#include <string>

namespace tavrel {

// Whether an X server answers at `displayName` (":0"); an empty name never answers. Lets a
// program choose between its windows and the terminal before a toolkit that would end the
// process on an unreachable display starts.
bool displayAnswers(const std::string& displayName);

}  // namespace tavrel
