#include "platform/workspace/sim/sim_application_catalog.h"

#include <algorithm>

namespace tavrel {

void SimApplicationCatalog::setApplications(std::vector<InstalledApplication> apps) {
  std::lock_guard lock(mutex_);
  apps_ = std::move(apps);
}

std::vector<std::string> SimApplicationCatalog::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

std::vector<InstalledApplication> SimApplicationCatalog::installedApplications() {
  std::lock_guard lock(mutex_);
  return apps_;
}

bool SimApplicationCatalog::launch(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  const bool known = std::any_of(apps_.begin(), apps_.end(), [&](const auto& app) { return app.identifier == identifier; });
  if (known) launches_.push_back(identifier);
  return known;
}

std::optional<InstalledApplication> SimApplicationCatalog::application(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  return matchApplication(apps_, identifier);
}

}  // namespace tavrel
