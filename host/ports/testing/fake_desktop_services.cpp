#include "host/ports/testing/fake_desktop_services.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
FakeHostAppActions::~FakeHostAppActions() = default;
FakeHostBackdropCache::~FakeHostBackdropCache() = default;
FakeCaptureRegionOverlayService::~FakeCaptureRegionOverlayService() = default;
FakeCurtainOverlayService::~FakeCurtainOverlayService() = default;
FakePasteboardWatch::~FakePasteboardWatch() = default;
FakeClipboardSyncService::~FakeClipboardSyncService() = default;
FakeFileDropService::~FakeFileDropService() = default;
FakeHostPowerControl::~FakeHostPowerControl() = default;

}  // namespace tavrel::testing
