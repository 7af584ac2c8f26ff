#include "platform/workspace/linux/x11_workspace.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "platform/system/process_facts.h"
#include "platform/x11/x11_errors.h"

namespace tavrel {

// The watcher has its own connection: an Xlib connection is not shared between a blocking
// reader and the callers. It listens before the constructor returns, so no activation after
// it is missed.
X11Workspace::X11Workspace(std::shared_ptr<X11Desktop> desktop) : desktop_(std::move(desktop)) {
  const std::string& name = desktop_->displayName();
  watchDisplay_ = openX11Display(name.empty() ? nullptr : name.c_str());
  if (!watchDisplay_) return;
  XSelectInput(watchDisplay_, DefaultRootWindow(watchDisplay_), PropertyChangeMask);
  XSync(watchDisplay_, False);
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    watcher_ = std::thread([this] { watch(); });
  }
}

X11Workspace::~X11Workspace() {
  stopping_ = true;
  if (wakePipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakePipe_[1], &byte, 1);
  }
  if (watcher_.joinable()) watcher_.join();
  if (watchDisplay_) closeX11Display(watchDisplay_);
  for (int fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
  }
  subscribers_.close();
}

std::optional<RunningApplication> X11Workspace::describe(X11Window window) {
  const auto pid = desktop_->pid(window);
  if (!pid) return std::nullopt;
  const std::string name = desktop_->windowClass(window).value_or("");
  return RunningApplication{*pid, name, name, ActivationPolicy::accessory};
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
  const auto window = desktop_->activeWindow();
  if (!window) return std::nullopt;
  auto app = describe(*window);
  if (!app) return std::nullopt;
  // The rest of the application's windows decide its policy.
  if (auto full = application(app->pid)) return full;
  app->activationPolicy = desktop_->isNormal(*window) ? ActivationPolicy::regular : ActivationPolicy::accessory;
  return app;
}

std::vector<RunningApplication> X11Workspace::runningApplications() {
  std::vector<RunningApplication> apps;
  for (const X11Window window : desktop_->clientWindows()) {
    auto app = describe(window);
    if (!app) continue;
    const bool normal = desktop_->isNormal(window);
    auto known = std::ranges::find(apps, app->pid, &RunningApplication::pid);
    if (known == apps.end()) {
      app->activationPolicy = normal ? ActivationPolicy::regular : ActivationPolicy::accessory;
      apps.push_back(*app);
    } else if (normal) {
      known->activationPolicy = ActivationPolicy::regular;
    }
  }
  return apps;
}

std::optional<RunningApplication> X11Workspace::application(ProcessID pid) {
  for (auto& app : runningApplications()) {
    if (app.pid == pid) return app;
  }
  return std::nullopt;
}

std::optional<ActiveWindow> X11Workspace::activeWindow() {
  const auto window = desktop_->activeWindow();
  if (!window) return std::nullopt;
  return ActiveWindow{*window, desktop_->pid(*window), desktop_->frame(*window)};
}

std::optional<int> X11Workspace::desktopCount() { return desktop_->desktopCount(); }

std::vector<ListedWindow> X11Workspace::windowList() {
  std::vector<ListedWindow> listed;
  for (const X11Window window : desktop_->clientWindows()) {
    if (desktop_->isMinimized(window)) continue;
    const auto frame = desktop_->frame(window);
    if (!frame) continue;  // gone since the list was read
    listed.push_back({window, desktop_->windowClass(window).value_or(""), *frame, desktop_->isNormal(window)});
  }
  return listed;
}

ProcessID X11Workspace::currentProcessID() { return ProcessFacts::processId(); }

std::vector<X11Window> X11Workspace::windowsOf(ProcessID pid) {
  std::vector<X11Window> windows;
  for (const X11Window window : desktop_->clientWindows()) {
    if (desktop_->pid(window) == pid) windows.push_back(window);
  }
  return windows;
}

bool X11Workspace::hide(ProcessID pid) {
  bool asked = false;
  for (const X11Window window : windowsOf(pid)) asked = desktop_->iconify(window) || asked;
  return asked;
}

bool X11Workspace::terminate(ProcessID pid) {
  bool asked = false;
  for (const X11Window window : windowsOf(pid)) asked = desktop_->close(window) || asked;
  return asked;
}

std::vector<X11Window> X11Workspace::shownWindowsOf(ProcessID pid) {
  std::vector<X11Window> all = windowsOf(pid);
  std::vector<X11Window> normal;
  for (const X11Window window : all) {
    if (desktop_->isNormal(window)) normal.push_back(window);
  }
  return normal.empty() ? all : normal;
}

bool X11Workspace::bringForward(ProcessID pid) {
  const auto windows = shownWindowsOf(pid);
  return !windows.empty() && desktop_->activate(windows.back());
}

bool X11Workspace::showWindows(ProcessID pid) {
  bool shown = false;
  for (const X11Window window : shownWindowsOf(pid)) shown = desktop_->activate(window) || shown;
  return shown;
}

WorkspaceSubscription X11Workspace::onActivate(Executor& executor,
                                               std::function<void(const RunningApplication&)> handler) {
  return subscribers_.subscribe(executor, std::move(handler));
}

void X11Workspace::notifyActivated(const RunningApplication& app) {
  subscribers_.notify(app);
}

void X11Workspace::watch() {
  Display* display = watchDisplay_;
  const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  // Another window of the same application is no activation.
  std::optional<ProcessID> lastPid;
  while (!stopping_) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (XPending(display) == 0 && ::poll(fds, 2, -1) < 0) continue;
    if (stopping_) break;
    bool changed = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == PropertyNotify && event.xproperty.atom == activeAtom) changed = true;
    }
    if (x11ConnectionLost(display)) return;
    if (!changed) continue;
    const auto app = frontmostApplication();
    const ProcessID pid = app ? app->pid : 0;
    if (lastPid == pid) continue;
    lastPid = pid;
    if (app) notifyActivated(*app);
  }
}

}  // namespace tavrel
