#include "host/ports/testing/fake_capture_management.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
FakeSessionCaptureManagement::~FakeSessionCaptureManagement() = default;
FakeFrontWindowLocator::~FakeFrontWindowLocator() = default;
FakeCaptureVerifier::~FakeCaptureVerifier() = default;

}  // namespace tavrel::testing
