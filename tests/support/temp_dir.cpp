#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tavrel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedTavrelHome::ScopedTavrelHome() {
  if (const char* old = std::getenv("TAVREL_HOME")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  setenv("TAVREL_HOME", dir_.path().c_str(), 1);
}

ScopedTavrelHome::~ScopedTavrelHome() {
  if (hadPrevious_) {
    setenv("TAVREL_HOME", previous_.c_str(), 1);
  } else {
    unsetenv("TAVREL_HOME");
  }
}

}  // namespace tavrel::testing
