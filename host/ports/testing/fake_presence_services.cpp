#include "host/ports/testing/fake_presence_services.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
FakeHostLockStateMonitor::~FakeHostLockStateMonitor() = default;
FakeHostMenuBarService::~FakeHostMenuBarService() = default;
FakeHostLocalInputLock::~FakeHostLocalInputLock() = default;
FakeHostLocalActivityMonitor::~FakeHostLocalActivityMonitor() = default;
FakeHostLocalCameraSource::~FakeHostLocalCameraSource() = default;
FakeHostNotificationForwarder::~FakeHostNotificationForwarder() = default;
FakeHostNotificationFocusPark::~FakeHostNotificationFocusPark() = default;
FakeHostNotificationPushSender::~FakeHostNotificationPushSender() = default;
FakeSessionLogRecorder::~FakeSessionLogRecorder() = default;
FakeHostStatusPresentation::~FakeHostStatusPresentation() = default;
FakeHostWindowPresenter::~FakeHostWindowPresenter() = default;
FakeSystemNotificationCenters::~FakeSystemNotificationCenters() = default;

}  // namespace tavrel::testing
