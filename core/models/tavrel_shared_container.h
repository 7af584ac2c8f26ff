#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/storage/user_defaults.h"

namespace tavrel {

// The one place that names the app group shared by the host and its helpers and finds its
// container, so every user falls back the same way when there is none. Nothing is cached:
// every member looks again (the folders follow TAVREL_HOME and the XDG variables).
struct TavrelSharedContainer {
  static constexpr std::string_view appGroupID = "group.quolm.Tavrel";
  static constexpr std::string_view outboxFolderName = "Outbox";

  // The group's container folder (made, private, on first use); nothing when it cannot be
  // made or something other than a folder stands in its place.
  static std::optional<std::filesystem::path> containerURL();
  static bool isAvailable() { return containerURL().has_value(); }
  // The shared defaults suite when the group is available, else the application's standard
  // suite, so data written then stays private to the application.
  static std::string_view defaultsSuite();
  static std::unique_ptr<UserDefaults> defaults();
  // <container>/Outbox; not created here.
  static std::optional<std::filesystem::path> outboxURL();

  TavrelSharedContainer() = delete;
};

}  // namespace tavrel
