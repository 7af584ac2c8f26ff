#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tavrel::testing {

// A ZIP archive's entries with their contents (folders end in "/" and hold ""), as libzip
// reads them back with its consistency checks; empty when it is no archive.
std::map<std::string, std::string> zipListing(const std::filesystem::path& archive);

}  // namespace tavrel::testing
