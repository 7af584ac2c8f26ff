#include "host/ui/setup/media_setup_rows_model.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using M = MediaSetupRowsModel;

TEST(MediaSetupRowsModel, CameraRowFollowsTheStoredChoiceAccessAndDevice) {
  struct Case {
    const char* name;
    M::CameraInputs in;
    bool on;
    const char* caption;
    M::Tint tint;
  };
  const Case cases[] = {
      {"never chosen, ready", {.accessAuthorized = true, .deviceFound = true}, true,
       "Apps on this computer can pick Tavrel Camera.", M::Tint::none},
      {"never chosen, no device", {.accessAuthorized = true}, false,
       "Set up, but this computer’s PipeWire isn’t showing it to Tavrel yet. Turn Camera on to check again.", M::Tint::orange},
      {"chosen off, ready", {.stored = false, .accessAuthorized = true, .deviceFound = true}, false,
       "Set up and ready.", M::Tint::none},
      {"chosen on, no access", {.stored = true, .deviceFound = true}, true,
       "Set up, but this computer’s PipeWire isn’t showing it to Tavrel yet. Turn Camera on to check again.", M::Tint::orange},
      {"busy", {.stored = true, .accessAuthorized = true, .deviceFound = true, .busy = true}, true, "Working…",
       M::Tint::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = M::cameraRow(c.in);
    EXPECT_EQ(row.on, c.on);
    EXPECT_EQ(row.caption, c.caption);
    EXPECT_EQ(row.tint, c.tint);
    EXPECT_TRUE(row.info.starts_with("Lets apps on this computer — browsers, meeting apps and others that read cameras "
                                     "through PipeWire — use your device’s camera."));
  }
}

TEST(MediaSetupRowsModel, MicRowReadsTheStoredSettingOnly) {
  struct Case {
    const char* name;
    M::MicInputs in;
    const char* caption;
  };
  const Case cases[] = {
      {"on, present", {.allowed = true, .devicePresent = true}, "Apps on this computer can pick Tavrel Microphone."},
      {"off, present", {.allowed = false, .devicePresent = true}, "Set up and ready."},
      {"on, absent", {.allowed = true, .devicePresent = false},
       "Set up, but this computer’s PipeWire isn’t showing it yet. Turn Microphone on to try again, or restart "
       "PipeWire if it keeps happening."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = M::micRow(c.in);
    EXPECT_EQ(row.on, c.in.allowed);
    EXPECT_EQ(row.caption, c.caption);
  }
}

TEST(MediaSetupRowsModel, TurningOnWithoutTheDeviceIsRefusedWithTheReason) {
  EXPECT_EQ(M::micRefusal({.devicePresent = true}), std::nullopt);
  EXPECT_EQ(M::micRefusal({.devicePresent = false}), std::string(M::kMicNotPublished));
  EXPECT_EQ(M::cameraRefusal({.accessAuthorized = true, .deviceFound = true}), std::nullopt);
  EXPECT_EQ(M::cameraRefusal({.accessAuthorized = false, .deviceFound = true}), std::string(M::kCameraNeedsAccess));
  EXPECT_TRUE(M::cameraRefusal({.accessAuthorized = true})->starts_with("Tavrel Camera isn’t in this computer’s PipeWire"));
}

TEST(MediaSetupRowsModel, SoundRowSaysWhetherTheSoundCanBeCaptured) {
  const auto ready = M::soundRow({.canCapture = true});
  EXPECT_TRUE(ready.granted);
  EXPECT_EQ(ready.caption, "Your device turns it on, in its Controls panel.");
  EXPECT_TRUE(ready.info.ends_with("has to be running for this user. It’s running."));
  const auto missing = M::soundRow({.canCapture = false});
  EXPECT_FALSE(missing.granted);
  EXPECT_EQ(missing.caption, "Needs PipeWire · not running for this user.");
  EXPECT_NE(missing.info.find("Start it with “systemctl --user start pipewire wireplumber”"), std::string::npos);
  EXPECT_EQ(M::soundRow({.canCapture = true, .busy = true}).caption, "Working…");
}

}  // namespace
}  // namespace tavrel
