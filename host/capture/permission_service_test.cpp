#include "host/capture/permission_service.h"

#include <gtest/gtest.h>

#include "host/capture/capture_test_fixture.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::launch;
using Call = SimScreenCapture::Call;

class PermissionServiceTest : public testing::CaptureFixture {
 protected:
  void makeService() {
    onMain([&] {
      service_ = std::make_unique<PermissionService>(main_, capture_, *defaults_,
                                                     PermissionService::Hooks{[] { return std::optional(0); },
                                                                              [this](std::string anchor) {
                                                                                opened_.push_back(anchor);
                                                                                return true;
                                                                              }});
      service_->setOnChange([this] { ++changes_; });
    });
  }

  bool probe() {
    auto probed = launch(main_, service_->probeScreenRecording());
    main_.runUntilIdle();
    return probed.get();
  }

  testing::ScopedTavrelHome home_;
  std::unique_ptr<UserDefaults> defaults_ = std::make_unique<UserDefaults>();
  std::unique_ptr<PermissionService> service_;
  std::vector<std::string> opened_;
  int changes_ = 0;
};

TEST_F(PermissionServiceTest, ARefusalOverridesThePreflightUntilAProbeRecovers) {
  makeService();
  EXPECT_TRUE(service_->hasScreenRecording());
  EXPECT_TRUE(service_->hasAccessibility());
  EXPECT_TRUE(service_->hasAudioRecording());

  const auto declined = captureStreamError(kCaptureUserDeclined, "declined");
  onMain([&] { service_->noteCaptureRefusal(declined, "captureStart"); });
  onMain([&] { service_->noteCaptureRefusal(declined, "captureStart"); });
  EXPECT_FALSE(service_->hasScreenRecording());
  EXPECT_TRUE(service_->screenRecordingRefusedByCapture());
  EXPECT_EQ(log_.count("TavrelMac:permissions screen recording REFUSED by SCK source=captureStart preflight=1"), 1u);

  // Another error of the capture layer changes nothing.
  const int before = changes_;
  onMain([&] { service_->noteCaptureRefusal(captureStreamError(kCaptureNoDisplay, "gone"), "probe"); });
  EXPECT_EQ(changes_, before);

  EXPECT_TRUE(probe());
  EXPECT_TRUE(log_.contains("TavrelMac:permissions screen recording probe recovered"));
  EXPECT_TRUE(service_->hasScreenRecording());
}

TEST_F(PermissionServiceTest, AProbeThatIsRefusedRecordsItAndOtherFailuresStillPass) {
  makeService();
  capture_.setAnswer(Call::fullContent, {.error = captureStreamError(kCaptureNoDisplay, "gone")});
  EXPECT_TRUE(probe());
  capture_.setAnswer(Call::fullContent, {.error = captureStreamError(kCaptureUserDeclined, "declined")});
  EXPECT_FALSE(probe());
  EXPECT_TRUE(log_.contains("source=probe"));

  capture_.setAccess(false, false);
  const int queries = capture_.calls(Call::fullContent);
  EXPECT_FALSE(probe());
  EXPECT_EQ(capture_.calls(Call::fullContent), queries) << "no query without the preflight";
}

TEST_F(PermissionServiceTest, AskingIsRememberedAcrossLaunchesAndAlwaysAsksThePlatform) {
  capture_.setAccess(false, true);
  makeService();
  EXPECT_FALSE(service_->hasScreenRecording());
  EXPECT_FALSE(service_->hasAskedForScreenRecording());
  spawn(main_, service_->requestScreenRecordingThenOpenSettings());
  main_.runUntilIdle();
  EXPECT_TRUE(service_->hasScreenRecording());
  EXPECT_EQ(opened_, (std::vector<std::string>{"Privacy_ScreenCapture"}));

  service_.reset();
  makeService();
  EXPECT_TRUE(service_->hasAskedForScreenRecording());
  auto again = launch(main_, service_->requestScreenRecording());
  main_.runUntilIdle();
  EXPECT_TRUE(again.get());
  EXPECT_EQ(capture_.requestCount(), 2);
}

}  // namespace
}  // namespace tavrel
