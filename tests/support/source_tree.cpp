#include "tests/support/source_tree.h"

namespace tavrel::testing {

// Set by the build for this file alone: __FILE__ may be relative to the build folder (ccache
// rewrites paths so that checkouts share compiled objects), so it cannot locate the tree.
std::filesystem::path sourceRoot() { return TAVREL_SOURCE_DIR; }

}  // namespace tavrel::testing
