#include "host/ports/testing/fake_client_session_handlers.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
FakeClientSessionHandlers::~FakeClientSessionHandlers() = default;

}  // namespace tavrel::testing
