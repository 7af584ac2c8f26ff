#pragma once

#include <string>

namespace tavrel {

// Names the calling thread as tools that list threads show it (cut to the system's 15
// characters), so that a profile or a benchmark can find the thread by its job.
void nameThisThread(const std::string& name);

}  // namespace tavrel
