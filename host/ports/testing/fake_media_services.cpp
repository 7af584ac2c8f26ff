#include "host/ports/testing/fake_media_services.h"

namespace tavrel::testing {

// Out of line so that the fakes' vtables and virtual functions are compiled here once,
// not again in every test that includes the header.
FakeHostAudioService::~FakeHostAudioService() = default;
FakeHostMicService::~FakeHostMicService() = default;
FakeHostMicSink::~FakeHostMicSink() = default;
FakeHostMicDefaultInput::~FakeHostMicDefaultInput() = default;
FakeHostCameraService::~FakeHostCameraService() = default;
FakeHostCameraSink::~FakeHostCameraSink() = default;

}  // namespace tavrel::testing
