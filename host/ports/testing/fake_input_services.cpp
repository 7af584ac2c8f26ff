#include "host/ports/testing/fake_input_services.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
FakeHostWindowActions::~FakeHostWindowActions() = default;
FakeTextInputFocusService::~FakeTextInputFocusService() = default;
FakeInputInjectionService::~FakeInputInjectionService() = default;

}  // namespace tavrel::testing
