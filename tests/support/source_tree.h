#pragma once

#include <filesystem>

namespace tavrel::testing {

// The repository's root, for tests that scan the sources.
std::filesystem::path sourceRoot();

}  // namespace tavrel::testing
