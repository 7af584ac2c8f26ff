#include "host/ports/testing/fake_session_transports.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
FakeSessionLANTransport::~FakeSessionLANTransport() = default;
FakeSessionP2PTransport::~FakeSessionP2PTransport() = default;

}  // namespace tavrel::testing
