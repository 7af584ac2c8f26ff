#include "host/services/host_login_item.h"

#include <sstream>

#include "base/check.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/file_landing.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {

namespace {

// Marks the entry as this program's own, so that an entry a person wrote is left alone.
constexpr std::string_view kLoginEntryMarker = "X-Tavrel-OpenAtLogin=true";

std::string loginEntryText(const std::string& command) {
  // The Exec value is quoted as the desktop entry format asks, so a path with spaces (or
  // quotes) still runs this program and nothing else.
  std::string quoted = "\"";
  for (char c : command) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return "[Desktop Entry]\nType=Application\nName=Tavrel\nComment=Lets paired phones see and drive this computer\n"
         "Exec=" + quoted + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n" + std::string(kLoginEntryMarker) + "\n";
}

std::string trimmedLoginValue(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

std::vector<HostLoginItem::AutologinSource> HostLoginItem::standardAutologinSources() {
  return {{"/etc/gdm3/daemon.conf", "AutomaticLogin", "AutomaticLoginEnable"},
          {"/etc/lightdm/lightdm.conf", "autologin-user", ""},
          {"/etc/sddm.conf", "User", ""}};
}

std::filesystem::path HostLoginItem::standardAutostartFile() {
  return StoragePaths::config().parent_path() / "autostart" / "tavrel-host.desktop";
}

std::shared_ptr<HostLoginItem> HostLoginItem::make(Environment environment) {
  TAVREL_CHECK(environment.mainActor && environment.queue, "the login item needs the main actor and its queue");
  std::shared_ptr<HostLoginItem> store(new HostLoginItem(std::move(environment)));
  store->self_ = store;
  return store;
}

bool HostLoginItem::namesUser(const std::string& text, const AutologinSource& source, const std::string& user) {
  std::istringstream lines(text);
  std::string line;
  std::optional<std::string> named;
  bool enabled = source.enableKey.empty();
  while (std::getline(lines, line)) {
    line = trimmedLoginValue(line);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trimmedLoginValue(line.substr(0, equals));
    const std::string value = trimmedLoginValue(line.substr(equals + 1));
    if (key == source.key) named = value;
    if (!source.enableKey.empty() && key == source.enableKey) enabled = value == "true" || value == "True" || value == "1";
  }
  return enabled && named && !user.empty() && *named == user;
}

HostLoginItem::Status HostLoginItem::readStatus() const {
  const auto bytes = AtomicFile::read(env_.autostartFile, 64 * 1024);
  if (!bytes) return Status::notRegistered;
  const std::string text(bytes->begin(), bytes->end());
  if (text.find(kLoginEntryMarker) == std::string::npos) return Status::notRegistered;
  // A desktop that was told to skip the entry does not start it.
  if (text.find("\nHidden=true") != std::string::npos) return Status::notRegistered;
  return Status::enabled;
}

bool HostLoginItem::readLogsInAutomatically() const {
  for (const auto& source : env_.autologinSources) {
    const auto bytes = AtomicFile::read(source.file, 1024 * 1024);
    if (!bytes) continue;
    if (namesUser(std::string(bytes->begin(), bytes->end()), source, env_.userName)) return true;
  }
  return false;
}

void HostLoginItem::refresh() {
  requireOn(*env_.mainActor);
  env_.queue->post([weak = self_] {
    const auto store = weak.lock();
    if (!store) return;
    const Status status = store->readStatus();
    const bool logsIn = store->readLogsInAutomatically();
    store->env_.mainActor->post([weak, status, logsIn] {
      if (const auto store = weak.lock()) store->publish(status, logsIn);
    });
  });
}

void HostLoginItem::publish(Status status, bool logsIn) {
  status_.set(status);
  logsInAutomatically_.set(logsIn);
  if (statusAtFailure_ && *statusAtFailure_ != status) {
    statusAtFailure_.reset();
    lastFailure_.set(std::nullopt);
  }
}

std::optional<std::string> HostLoginItem::setEnabled(bool enabled) {
  requireOn(*env_.mainActor);
  std::optional<std::string> failure;
  if (enabled) {
    if (!StoragePaths::ensureDirectory(env_.autostartFile.parent_path(), 0700)) {
      failure = "The autostart folder " + env_.autostartFile.parent_path().string() + " could not be made.";
    } else {
      const std::string text = loginEntryText(env_.command);
      const auto written = AtomicFile::write(env_.autostartFile, asBytes(text), 0644);
      if (!written) failure = "Open at Login could not be saved: " + written.error().description();
    }
  } else if (readStatus() == Status::enabled) {
    // Only our own entry is removed; an entry a person wrote stays.
    const auto removed = FileLanding::remove(env_.autostartFile);
    if (!removed) failure = "Open at Login could not be turned off: " + removed.error().description();
  }
  if (failure) {
    lastFailure_.set(failure);
    statusAtFailure_ = readStatus();
  } else {
    lastFailure_.set(std::nullopt);
    statusAtFailure_.reset();
  }
  refresh();
  return failure;
}

}  // namespace tavrel
