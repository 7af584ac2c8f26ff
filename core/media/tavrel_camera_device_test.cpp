#include "core/media/tavrel_camera_device.h"

#include <gtest/gtest.h>

#include "core/media/camera_profile.h"

namespace tavrel {
namespace {

using Device = TavrelCameraDevice;

TEST(TavrelCameraDevice, SelectorsMatchTheirPropertyNames) {
  EXPECT_EQ(Device::fourCC("BGRA"), Device::pixelFormat);
  EXPECT_EQ(Device::fourCC("toolong"), 0u);
  struct Case {
    std::string_view name;
    std::uint32_t selector;
    std::uint32_t code;
  };
  const Case cases[] = {
      {Device::CustomProperty::streamingClients, Device::Selector::streamingClients, 0x63636E74},
      {Device::CustomProperty::activeWidth, Device::Selector::activeWidth, 0x63776964},
      {Device::CustomProperty::activeHeight, Device::Selector::activeHeight, 0x63686774},
      {Device::CustomProperty::statusMessage, Device::Selector::statusMessage, 0x636D7367},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.name.starts_with("4cc_") && c.name.ends_with("_glob_0000"));
    EXPECT_EQ(Device::fourCC(c.name.substr(4, 4)), c.selector);
    EXPECT_EQ(c.selector, c.code);
  }
}

TEST(TavrelCameraDevice, IdentifiersAndSizes) {
  EXPECT_EQ(Device::deviceUUID().uuidString(), "3B9F1C24-7A6E-4D58-9C13-2E5A8B04F761");
  EXPECT_EQ(Device::sourceStreamUUID().uuidString(), "5D2A6E91-04C7-4B3F-8A15-9C7E3B08D542");
  EXPECT_EQ(Device::sinkStreamUUID().uuidString(), "7E4C8B03-19D6-4A27-B5F8-0C3A6D91E284");
  EXPECT_EQ(Device::declaredSizes.front(), (Device::DeclaredSize{1280, 720}));
  EXPECT_EQ(Device::deviceUID, "quolm.tavrel.camera.device");
}

TEST(CameraProfile, TransportDataSaverAndWire) {
  EXPECT_EQ(cameraProfileForTransport(true, DataSaverMode::reduced), CameraProfile::reduced);
  EXPECT_EQ(cameraProfileForTransport(true, DataSaverMode::standard), CameraProfile::full);
  EXPECT_EQ(cameraProfileForTransport(false, DataSaverMode::standard), CameraProfile::standard);
  EXPECT_EQ(fromWire<CameraProfile>(7), CameraProfile::reduced);
  EXPECT_EQ(fromWire<CameraProfile>(1), CameraProfile::standard);
  EXPECT_EQ(fromRawValue<CameraProfile>(7), std::nullopt);
  EXPECT_EQ(fromRawValue<CameraProfile>(2), CameraProfile::reduced);

  struct Case {
    CameraProfile profile;
    VideoDimensions size;
    std::int64_t bitrate;
    const char* token;
  };
  const Case cases[] = {
      {CameraProfile::full, {1920, 1080}, 3'000'000, "1080p"},
      {CameraProfile::standard, {1280, 720}, 1'500'000, "720p"},
      {CameraProfile::reduced, {640, 360}, 500'000, "360p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(dimensions(c.profile), c.size);
    EXPECT_EQ(pixelWidth(c.profile), c.size.width);
    EXPECT_EQ(pixelHeight(c.profile), c.size.height);
    EXPECT_EQ(bitrate(c.profile), c.bitrate);
    EXPECT_EQ(logToken(c.profile), c.token);
  }
}

}  // namespace
}  // namespace tavrel
