#include "platform/authorization/linux/linux_authorization_probes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::XvfbServer;

TEST(LinuxAuthorizationProbesTest, AccessibilityIsAnXSessionWithXTest) {
  auto withXTest = XvfbServer::start();
  if (!withXTest) TAVREL_MISSING_PART() << "Xvfb is not installed";
  auto withoutXTest = XvfbServer::start({.extraArguments = {"-extension", "XTEST"}});
  ASSERT_TRUE(withoutXTest);
  struct Case {
    std::string display;
    bool trusted;
  };
  // A display number beyond any the test servers take, so nobody answers there.
  const std::string nobody = ":" + std::to_string(withXTest->displayNumber() + withoutXTest->displayNumber() + 4000);
  for (const Case& c : {Case{withXTest->displayName(), true}, Case{withoutXTest->displayName(), false},
                        Case{nobody, false}}) {
    EXPECT_EQ(LinuxAuthorizationProbes({.displayName = c.display}).accessibilityTrusted(), c.trusted) << c.display;
  }
}

TEST(LinuxAuthorizationProbesTest, CameraIsAVideoNodeThisUserMayOpen) {
  testing::TempDir dev;
  LinuxAuthorizationProbes probes({.deviceFolder = dev.path()});
  std::ofstream(dev / "media0");
  std::ofstream(dev / "videoX");
  EXPECT_EQ(probes.cameraAuthorization(), CameraAuthorization::notDetermined);
  std::ofstream(dev / "video3");
  EXPECT_EQ(probes.cameraAuthorization(), CameraAuthorization::authorized);
  if (::geteuid() != 0) {
    std::filesystem::permissions(dev / "video3", std::filesystem::perms::none);
    EXPECT_EQ(probes.cameraAuthorization(), CameraAuthorization::denied);
  }
  EXPECT_EQ(LinuxAuthorizationProbes({.deviceFolder = dev / "missing"}).cameraAuthorization(),
            CameraAuthorization::notDetermined);
}

}  // namespace
}  // namespace tavrel
