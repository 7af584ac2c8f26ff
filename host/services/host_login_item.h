#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/tracked.h"

namespace tavrel {

// Open at Login: the one observable state through which the panel and the windows show and
// change whether the host opens when the user logs in. On Linux the registration is an XDG
// autostart entry (~/.config/autostart/), which the desktop starts at login. It also tells
// whether this computer logs its user in automatically, read (never written) from the display
// manager's autologin setting. Main actor, except the reads, which run on the store's queue.
class HostLoginItem {
 public:
  enum class Status { notRegistered, enabled, requiresApproval, notFound };

  // A display manager's autologin setting: the file, and the key naming the user.
  struct AutologinSource {
    std::filesystem::path file;
    std::string key;
    // A second key that must read true as well ("AutomaticLoginEnable"); empty: none.
    std::string enableKey;
  };

  struct Environment {
    Executor* mainActor = nullptr;
    Executor* queue = nullptr;  // "quolm.tavrel.mac.loginitem"
    std::filesystem::path autostartFile;
    // The command the entry runs (this program).
    std::string command;
    std::string userName;
    std::vector<AutologinSource> autologinSources = standardAutologinSources();
  };

  static std::vector<AutologinSource> standardAutologinSources();
  // $XDG_CONFIG_HOME/autostart/tavrel-host.desktop
  static std::filesystem::path standardAutostartFile();

  static std::shared_ptr<HostLoginItem> make(Environment environment);

  // Re-reads the registration and the autologin setting on the queue; publishes on the main actor.
  void refresh();
  // Writes or removes the entry; the failure's description, or none on success.
  std::optional<std::string> setEnabled(bool enabled);

  const Tracked<Status>& status() const { return status_; }
  const Tracked<std::optional<std::string>>& lastFailure() const { return lastFailure_; }
  const Tracked<std::optional<bool>>& logsInAutomatically() const { return logsInAutomatically_; }

  // Whether one display manager file names `user` for automatic login.
  static bool namesUser(const std::string& text, const AutologinSource& source, const std::string& user);

 private:
  explicit HostLoginItem(Environment environment) : env_(std::move(environment)) {}
  Status readStatus() const;
  bool readLogsInAutomatically() const;
  void publish(Status status, bool logsIn);

  Environment env_;
  std::weak_ptr<HostLoginItem> self_;
  Tracked<Status> status_{Status::notRegistered};
  Tracked<std::optional<std::string>> lastFailure_;
  std::optional<Status> statusAtFailure_;
  Tracked<std::optional<bool>> logsInAutomatically_;
};

}  // namespace tavrel
