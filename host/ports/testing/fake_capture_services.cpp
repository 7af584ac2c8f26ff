#include "host/ports/testing/fake_capture_services.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
FakePermissionService::~FakePermissionService() = default;
FakeHostCaptureSurface::~FakeHostCaptureSurface() = default;
FakeHostClientPipeline::~FakeHostClientPipeline() = default;

}  // namespace tavrel::testing
