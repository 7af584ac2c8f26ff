#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/workspace/application_catalog.h"

namespace tavrel {

// Installed applications that tests set; launches are recorded, and succeed for known ones.
class SimApplicationCatalog final : public ApplicationCatalog {
 public:
  void setApplications(std::vector<InstalledApplication> apps);
  std::vector<std::string> launches() const;

  std::vector<InstalledApplication> installedApplications() override;
  bool launch(const std::string& identifier) override;
  std::optional<InstalledApplication> application(const std::string& identifier) override;

 private:
  mutable std::mutex mutex_;
  std::vector<InstalledApplication> apps_;
  std::vector<std::string> launches_;
};

}  // namespace tavrel
