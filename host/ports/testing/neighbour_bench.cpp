#include "host/ports/testing/neighbour_bench.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
NeighbourBench::~NeighbourBench() = default;

}  // namespace tavrel::testing
