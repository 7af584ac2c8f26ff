#include "platform/urlopen/settings_opener.h"

#include "platform/urlopen/linux/spawned_settings_opener.h"

namespace tavrel {

std::expected<void, UrlOpenError> SimSettingsOpener::open(SettingsPane pane) {
  std::lock_guard guard(lock_);
  opened_.push_back(pane);
  return {};
}

std::vector<SettingsPane> SimSettingsOpener::opened() const {
  std::lock_guard guard(lock_);
  return opened_;
}

std::shared_ptr<SettingsOpener> makeSettingsOpener(SettingsOpenerKind kind) {
  if (kind == SettingsOpenerKind::real) return std::make_shared<SpawnedSettingsOpener>();
  return std::make_shared<SimSettingsOpener>();
}

}  // namespace tavrel
