#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/urlopen/url_opener.h"

namespace tavrel {

// The panes of the desktop's settings the host sends its user to.
enum class SettingsPane : std::uint8_t { notifications, firewall };

// Opens a pane of the desktop's own settings program.
class SettingsOpener {
 public:
  virtual ~SettingsOpener() = default;
  // Answers once the settings program has been started.
  virtual std::expected<void, UrlOpenError> open(SettingsPane pane) = 0;
};

// Records the panes it was asked to open.
class SimSettingsOpener final : public SettingsOpener {
 public:
  std::expected<void, UrlOpenError> open(SettingsPane pane) override;
  std::vector<SettingsPane> opened() const;

 private:
  mutable std::mutex lock_;
  std::vector<SettingsPane> opened_;
};

enum class SettingsOpenerKind : std::uint8_t { simulated, real };
std::shared_ptr<SettingsOpener> makeSettingsOpener(SettingsOpenerKind kind);

}  // namespace tavrel
