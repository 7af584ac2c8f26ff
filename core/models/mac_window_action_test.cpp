#include "core/models/mac_window_action.h"

#include <gtest/gtest.h>

#include "core/models/mac_app_action.h"

namespace tavrel {
namespace {

TEST(MacWindowAction, RawValueIsPositionPlusOne) {
  for (std::size_t i = 0; i < allMacWindowActions.size(); ++i) {
    EXPECT_EQ(rawValue(allMacWindowActions[i]), i + 1);
    EXPECT_EQ(fromRawValue<MacWindowAction>(rawValue(allMacWindowActions[i])), allMacWindowActions[i]);
  }
  EXPECT_EQ(fromRawValue<MacWindowAction>(0), std::nullopt);
  EXPECT_EQ(fromRawValue<MacWindowAction>(21), std::nullopt);
  EXPECT_EQ(fromRawValue<MacWindowAction>(1), MacWindowAction::close);
  EXPECT_EQ(fromRawValue<MacWindowAction>(20), MacWindowAction::moveToDisplay);
}

TEST(MacWindowAction, OnlyArrangementsHaveAWindowMenuAction) {
  for (auto action : {MacWindowAction::close, MacWindowAction::minimize, MacWindowAction::zoom,
                      MacWindowAction::toggleFullScreen, MacWindowAction::hideApp, MacWindowAction::hideOthers,
                      MacWindowAction::quitApp, MacWindowAction::moveToDisplay}) {
    EXPECT_EQ(windowMenuAction(action), std::nullopt) << int(rawValue(action));
  }
  EXPECT_EQ(windowMenuAction(MacWindowAction::fill), "_zoomFill:");
  EXPECT_EQ(windowMenuAction(MacWindowAction::leftAndRight), "_zoomLeftAndRight:");
  EXPECT_EQ(windowMenuAction(MacWindowAction::restore), "_zoomUntile:");
  int arrangements = 0;
  for (auto action : allMacWindowActions) arrangements += windowMenuAction(action) ? 1 : 0;
  EXPECT_EQ(arrangements, 12);
}

TEST(MacAppAction, RawValueIsPositionPlusOne) {
  for (std::size_t i = 0; i < allMacAppActions.size(); ++i) EXPECT_EQ(rawValue(allMacAppActions[i]), i + 1);
  EXPECT_EQ(fromRawValue<MacAppAction>(0), std::nullopt);
  EXPECT_EQ(fromRawValue<MacAppAction>(4), std::nullopt);
  EXPECT_EQ(fromRawValue<MacAppAction>(3), MacAppAction::appWindows);
}

}  // namespace
}  // namespace tavrel
