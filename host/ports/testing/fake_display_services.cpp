#include "host/ports/testing/fake_display_services.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
FakeAddedDisplays::~FakeAddedDisplays() = default;
FakeFitScreenNoticeService::~FakeFitScreenNoticeService() = default;
FakeVirtualDisplayService::~FakeVirtualDisplayService() = default;
FakeFitScreenSession::~FakeFitScreenSession() = default;
FakeHeadlessDisplay::~FakeHeadlessDisplay() = default;
FakeVirtualDisplayPool::~FakeVirtualDisplayPool() = default;
FakeDisplaySystem::~FakeDisplaySystem() = default;

}  // namespace tavrel::testing
