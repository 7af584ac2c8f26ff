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
       "Apps on this Mac can pick Tavrel Camera.", M::Tint::none},
      {"never chosen, no device", {.accessAuthorized = true}, false,
       "Installed, but your Mac isn’t showing it to Tavrel yet. Turn Camera on to check again.", M::Tint::orange},
      {"chosen off, ready", {.stored = false, .accessAuthorized = true, .deviceFound = true}, false,
       "Set up and ready.", M::Tint::none},
      {"chosen on, no access", {.stored = true, .deviceFound = true}, true,
       "Installed, but your Mac isn’t showing it to Tavrel yet. Turn Camera on to check again.", M::Tint::orange},
      {"busy", {.stored = true, .accessAuthorized = true, .deviceFound = true, .busy = true}, true, "Working…",
       M::Tint::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = M::cameraRow(c.in);
    EXPECT_EQ(row.on, c.on);
    EXPECT_EQ(row.caption, c.caption);
    EXPECT_EQ(row.tint, c.tint);
    EXPECT_TRUE(row.info.starts_with("Lets apps on this Mac — Zoom, FaceTime and others — use your device’s camera."));
  }
}

TEST(MediaSetupRowsModel, MicRowReadsTheStoredSettingOnly) {
  struct Case {
    const char* name;
    M::MicInputs in;
    const char* caption;
  };
  const Case cases[] = {
      {"on, present", {.allowed = true, .devicePresent = true}, "Apps on this Mac can pick Tavrel Microphone."},
      {"off, present", {.allowed = false, .devicePresent = true}, "Set up and ready."},
      {"on, absent", {.allowed = true, .devicePresent = false},
       "Installed, but your Mac isn’t showing it yet. Turn Microphone on to try again, or restart this Mac if it "
       "keeps happening."},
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
  EXPECT_TRUE(M::cameraRefusal({.accessAuthorized = true})->starts_with("Tavrel needs to restart to finish"));
}

TEST(MediaSetupRowsModel, SoundRowSaysWhetherTheSoundCanBeCaptured) {
  const auto ready = M::soundRow({.canCapture = true});
  EXPECT_TRUE(ready.granted);
  EXPECT_EQ(ready.caption, "Your device turns it on, in its Controls panel.");
  EXPECT_TRUE(ready.info.ends_with("(Audio Recording). It’s allowed."));
  const auto missing = M::soundRow({.canCapture = false});
  EXPECT_FALSE(missing.granted);
  EXPECT_EQ(missing.caption, "Needs Audio Recording · not asked yet.");
  EXPECT_TRUE(missing.info.ends_with("your Mac will ask the first time you use Mac Sound."));
  EXPECT_EQ(M::soundRow({.canCapture = true, .busy = true}).caption, "Working…");
}

}  // namespace
}  // namespace tavrel
