#include "host/ports/testing/fake_client_services.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
FakeHostFrontmostAppMonitor::~FakeHostFrontmostAppMonitor() = default;
FakeHostCursorService::~FakeHostCursorService() = default;
FakeHostClientLogCollector::~FakeHostClientLogCollector() = default;
FakeHostContextMenuService::~FakeHostContextMenuService() = default;
FakeHostClipboardMirrorLane::~FakeHostClipboardMirrorLane() = default;
FakeHostFileSendService::~FakeHostFileSendService() = default;
FakeHostDisplayFade::~FakeHostDisplayFade() = default;

}  // namespace tavrel::testing
