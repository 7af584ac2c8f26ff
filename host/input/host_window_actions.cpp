#include "host/input/host_window_actions.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/wire_enum.h"

namespace tavrel {

namespace {

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool contains(const DisplayRect& rect, double x, double y) {
  return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

AXElement focusedOrMainWindow(Accessibility& ax, const AXElement& app) {
  if (auto window = axElement(ax, app, "AXFocusedWindow")) return window;
  return axElement(ax, app, "AXMainWindow");
}

std::optional<DisplayRect> windowFrame(Accessibility& ax, const AXElement& window) {
  const auto position = axPoint(ax, window, "AXPosition");
  const auto size = axSize(ax, window, "AXSize");
  if (!position || !size) return std::nullopt;
  return DisplayRect{position->x, position->y, size->width, size->height};
}

bool readsFalse(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  return axBool(ax, element, attribute) == false;
}

// Polls `changed` at once and then every poll step until it holds or `seconds` have passed
// on the running queue's clock.
Task<bool> waitForChange(double seconds, std::function<bool()> changed, const Clock* clock) {
  const double deadline = clock->monotonicNow() + seconds;
  while (true) {
    if (changed()) co_return true;
    if (clock->monotonicNow() >= deadline) co_return false;
    const bool elapsed = co_await sleep(HostWindowActions::kPollStep);
    if (!elapsed) co_return false;
  }
}

std::string didNotRespond(const std::string& appName) { return appName + " did not respond."; }

}  // namespace

std::string HostWindowActions::displayTitle(MacWindowAction action) {
  switch (action) {
    case MacWindowAction::close: return "Close Window";
    case MacWindowAction::minimize: return "Minimize";
    case MacWindowAction::zoom: return "Zoom";
    case MacWindowAction::toggleFullScreen: return "Full Screen";
    case MacWindowAction::fill: return "Fill";
    case MacWindowAction::center: return "Center";
    case MacWindowAction::left: return "Left";
    case MacWindowAction::right: return "Right";
    case MacWindowAction::top: return "Top";
    case MacWindowAction::bottom: return "Bottom";
    case MacWindowAction::topLeft: return "Top Left";
    case MacWindowAction::topRight: return "Top Right";
    case MacWindowAction::bottomLeft: return "Bottom Left";
    case MacWindowAction::bottomRight: return "Bottom Right";
    case MacWindowAction::leftAndRight: return "Left & Right";
    case MacWindowAction::restore: return "Return to Previous Size";
    case MacWindowAction::hideApp: return "Hide";
    case MacWindowAction::hideOthers: return "Hide Others";
    case MacWindowAction::quitApp: return "Quit";
    case MacWindowAction::moveToDisplay: return "Move to Display";
  }
  return "";
}

std::string HostWindowActions::caseName(MacWindowAction action) {
  switch (action) {
    case MacWindowAction::close: return "close";
    case MacWindowAction::minimize: return "minimize";
    case MacWindowAction::zoom: return "zoom";
    case MacWindowAction::toggleFullScreen: return "toggleFullScreen";
    case MacWindowAction::fill: return "fill";
    case MacWindowAction::center: return "center";
    case MacWindowAction::left: return "left";
    case MacWindowAction::right: return "right";
    case MacWindowAction::top: return "top";
    case MacWindowAction::bottom: return "bottom";
    case MacWindowAction::topLeft: return "topLeft";
    case MacWindowAction::topRight: return "topRight";
    case MacWindowAction::bottomLeft: return "bottomLeft";
    case MacWindowAction::bottomRight: return "bottomRight";
    case MacWindowAction::leftAndRight: return "leftAndRight";
    case MacWindowAction::restore: return "restore";
    case MacWindowAction::hideApp: return "hideApp";
    case MacWindowAction::hideOthers: return "hideOthers";
    case MacWindowAction::quitApp: return "quitApp";
    case MacWindowAction::moveToDisplay: return "moveToDisplay";
  }
  return "";
}

std::shared_ptr<HostWindowActions> HostWindowActions::make(Environment environment) {
  return std::shared_ptr<HostWindowActions>(new HostWindowActions(std::move(environment)));
}

HostWindowActions::HostWindowActions(Environment environment)
    : env_(std::move(environment)), queue_(env_.queues.makeQueue("quolm.tavrel.windowActions")) {}

HostWindowActions::~HostWindowActions() = default;

HostWindowActions::VisibleFrames HostWindowActions::visibleFramesByDisplay() const {
  VisibleFrames frames;
  for (const auto& screen : env_.displays->screens()) frames.emplace_back(screen.id, screen.visibleFrame);
  return frames;
}

void HostWindowActions::refuse(MacWindowAction action, const std::string& frontBundleID, const std::string& expected,
                               HostClientID client, const std::string& text) {
  TavrelLogSink::emit("TavrelMac:window %@ refused id=%@ named=%@ peer=%@ — %@", caseName(action), frontBundleID,
                      expected.empty() ? std::string("none") : expected, client.shortID(), text);
  if (report) report(client, frontBundleID, displayTitle(action), text);
}

void HostWindowActions::perform(const msg::WindowAction& message, HostClientID client) {
  requireOn(env_.mainActor);
  const auto decoded = fromRawValue<MacWindowAction>(message.rawAction);
  if (!decoded) {
    TavrelLogSink::emit("TavrelMac:window action=%d unknown peer=%@ — ignored", int(message.rawAction),
                        client.shortID());
    return;
  }
  const MacWindowAction action = *decoded;
  if (isScreenLocked && isScreenLocked()) {
    TavrelLogSink::emit("TavrelMac:window %@ refused peer=%@ — screen locked", caseName(action), client.shortID());
    if (report) report(client, "", displayTitle(action), "The computer is locked.");
    return;
  }
  const auto front = env_.workspace->frontmostApplication();
  if (!front) return;
  const std::string bundleID = front->bundleIdentifier;
  const std::string name = !front->localizedName.empty() ? front->localizedName
                           : !bundleID.empty()           ? bundleID
                                                         : std::string("The app");
  std::string expected = message.targetBundleID;
  if (expected.empty() && publishedFrontmostBundleID) expected = publishedFrontmostBundleID();

  if (front->pid == env_.workspace->currentProcessID()) {
    refuse(action, bundleID, expected, client, "Tavrel’s own window is in front on the computer, so nothing was done.");
    return;
  }
  const bool wrongApp = expected.empty() ? front->activationPolicy != ActivationPolicy::regular
                                         : lowered(bundleID) != lowered(expected);
  if (wrongApp) {
    refuse(action, bundleID, expected, client, name + " is in front on the computer now, so nothing was done.");
    return;
  }

  switch (action) {
    case MacWindowAction::hideApp: {
      const bool ok = env_.workspace->hide(front->pid);
      TavrelLogSink::emit("TavrelMac:window hideApp id=%@ ok=%d peer=%@", bundleID, ok ? 1 : 0, client.shortID());
      return;
    }
    case MacWindowAction::hideOthers: {
      int asked = 0;
      for (const auto& app : env_.workspace->runningApplications()) {
        if (app.activationPolicy != ActivationPolicy::regular || app.pid == front->pid) continue;
        env_.workspace->hide(app.pid);
        ++asked;
      }
      TavrelLogSink::emit("TavrelMac:window hideOthers n=%d peer=%@", asked, client.shortID());
      return;
    }
    case MacWindowAction::quitApp: {
      if (bundleID == "com.apple.finder") {
        if (report) report(client, bundleID, "Quit", "The desktop's file manager can't be quit.");
        return;
      }
      const bool asked = env_.workspace->terminate(front->pid);
      TavrelLogSink::emit("TavrelMac:window quitApp id=%@ asked=%d peer=%@", bundleID, asked ? 1 : 0,
                          client.shortID());
      if (!asked && report) report(client, bundleID, "Quit", name + " did not quit.");
      return;
    }
    default:
      break;
  }

  Command command{action,
                  front->pid,
                  name,
                  message.displayID,
                  action == MacWindowAction::moveToDisplay || windowMenuAction(action) ? visibleFramesByDisplay()
                                                                                       : VisibleFrames{},
                  bundleID,
                  client};
  queue_->post([weak = weak_from_this(), command = std::move(command)]() mutable {
    if (auto self = weak.lock()) self->enqueue(std::move(command));
  });
}

void HostWindowActions::enqueue(Command command) {
  requireOn(*queue_);
  pending_.push_back(std::move(command));
  if (draining_) return;
  draining_ = true;
  spawn(*queue_, drain(weak_from_this()));
}

// Runs the queued commands one after another, each to its end (its waits included) before the
// next begins. Holds the service only between awaits.
Task<void> HostWindowActions::drain(std::weak_ptr<HostWindowActions> weak) {
  while (true) {
    std::optional<Command> next;
    std::shared_ptr<Accessibility> ax;
    const Clock* clock = nullptr;
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (self->pending_.empty()) {
        self->draining_ = false;
        co_return;
      }
      next = std::move(self->pending_.front());
      self->pending_.pop_front();
      ax = self->env_.accessibility;
      clock = &self->queue_->clock();
    }
    Command command = std::move(*next);
    Task<std::optional<std::string>> work = command.action == MacWindowAction::moveToDisplay
                                                ? moveFrontWindow(ax, command, clock)
                                                : performWindowAction(ax, command, clock);
    const std::optional<std::string> failure = co_await std::move(work);

    const std::string what = command.action == MacWindowAction::moveToDisplay
                                 ? "moveToDisplay " + std::to_string(command.display)
                                 : caseName(command.action);
    TavrelLogSink::emit("TavrelMac:window %@ id=%@ %@ peer=%@", what, command.bundleID,
                        failure ? "FAILED — " + *failure : std::string("ok"), command.client.shortID());
    if (failure) {
      auto self = weak.lock();
      if (self && self->report) self->report(command.client, command.bundleID, displayTitle(command.action), *failure);
    }
  }
}

HostWindowActions::MenuTitles HostWindowActions::menuTitles(MacWindowAction action) {
  switch (action) {
    case MacWindowAction::close: return {{"File", "Window"}, {"Close Window"}};
    case MacWindowAction::minimize: return {{"Window"}, {"Minimize", "Minimise"}};
    case MacWindowAction::zoom: return {{"Window"}, {"Zoom"}};
    case MacWindowAction::toggleFullScreen:
      return {{"View", "Window"}, {"Full Screen", "Fullscreen", "Enter Full Screen", "Exit Full Screen"}};
    case MacWindowAction::hideApp:
    case MacWindowAction::hideOthers:
    case MacWindowAction::quitApp:
    case MacWindowAction::moveToDisplay: return {};
    default: return {{"Window"}, {displayTitle(action)}};
  }
}

AXElement HostWindowActions::findMenuItem(Accessibility& ax, const std::string& identifier, const AXElement& app,
                                          const MenuTitles& titles) {
  const AXElement menuBar = axElement(ax, app, "AXMenuBar");
  if (!menuBar) return nullptr;
  const auto named = [&](const std::vector<std::string>& names, const AXElement& element) {
    if (names.empty()) return false;
    const auto title = axString(ax, element, "AXTitle");
    return title && std::ranges::any_of(names, [&](const std::string& name) { return lowered(name) == lowered(*title); });
  };
  struct Visit {
    AXElement element;
    int depth;
    bool inNamedMenu;  // below one of the bar menus `titles` names
  };
  std::vector<Visit> stack{{menuBar, 0, false}};
  int examined = 0;
  while (!stack.empty()) {
    if (examined >= kMenuSearchLimit) return nullptr;
    auto [element, depth, inNamedMenu] = std::move(stack.back());
    stack.pop_back();
    ++examined;
    if (!identifier.empty() && axString(ax, element, "AXIdentifier") == identifier) return element;
    // Bar menus are level 1; their items sit below them.
    if (inNamedMenu && depth > 1 && named(titles.items, element)) return element;
    if (depth > kMenuSearchDepth) continue;
    const bool childrenInNamedMenu = inNamedMenu || (depth == 1 && named(titles.menus, element));
    // Without an identifier only the named menus can hold the item.
    if (identifier.empty() && depth >= 1 && !childrenInNamedMenu) continue;
    auto children = axChildren(ax, element, "AXChildren");
    // Pushed last child first, so the first child is examined first.
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      if (*child) stack.push_back({*child, depth + 1, childrenInNamedMenu});
    }
  }
  return nullptr;
}

std::optional<DisplayRect> HostWindowActions::arrangedFrame(MacWindowAction action, const DisplayRect& window,
                                                            const DisplayRect& area) {
  const double halfWidth = std::round(area.width / 2);
  const double halfHeight = std::round(area.height / 2);
  const double right = area.x + halfWidth;
  const double lower = area.y + halfHeight;
  switch (action) {
    case MacWindowAction::fill: return area;
    case MacWindowAction::center: {
      const double width = std::min(window.width, area.width);
      const double height = std::min(window.height, area.height);
      return DisplayRect{std::round(area.x + (area.width - width) / 2), std::round(area.y + (area.height - height) / 2),
                         width, height};
    }
    case MacWindowAction::left: return DisplayRect{area.x, area.y, halfWidth, area.height};
    case MacWindowAction::right: return DisplayRect{right, area.y, area.width - halfWidth, area.height};
    case MacWindowAction::top: return DisplayRect{area.x, area.y, area.width, halfHeight};
    case MacWindowAction::bottom: return DisplayRect{area.x, lower, area.width, area.height - halfHeight};
    case MacWindowAction::topLeft: return DisplayRect{area.x, area.y, halfWidth, halfHeight};
    case MacWindowAction::topRight: return DisplayRect{right, area.y, area.width - halfWidth, halfHeight};
    case MacWindowAction::bottomLeft: return DisplayRect{area.x, lower, halfWidth, area.height - halfHeight};
    case MacWindowAction::bottomRight:
      return DisplayRect{right, lower, area.width - halfWidth, area.height - halfHeight};
    default: return std::nullopt;
  }
}

Task<std::optional<std::string>> HostWindowActions::performWindowAction(std::shared_ptr<Accessibility> axShared,
                                                                        Command command, const Clock* clock) {
  Accessibility& ax = *axShared;
  const std::string title = displayTitle(command.action);
  const AXElement app = ax.application(command.pid);
  ax.setMessagingTimeout(app, kMessagingTimeout);

  if (const auto identifier = windowMenuAction(command.action)) {
    const AXElement item = findMenuItem(ax, std::string(*identifier), app, menuTitles(command.action));
    if (!item) {
      // Without an item of its own the window manager arranges the window where it can.
      Task<std::optional<std::string>> arranging = arrangeFrontWindow(axShared, command, clock);
      co_return co_await std::move(arranging);
    }
    if (readsFalse(ax, item, "AXEnabled")) co_return title + " is not available for this window.";
    if (ax.performAction(item, "AXPress") != AXError::success) co_return didNotRespond(command.appName);
    co_return std::nullopt;
  }

  // The application's own enabled item first; without one, or when it fails, the window's
  // buttons, which the window manager carries out.
  if (const MenuTitles titles = menuTitles(command.action); !titles.items.empty()) {
    const AXElement item = findMenuItem(ax, "", app, titles);
    if (item && !readsFalse(ax, item, "AXEnabled") && ax.performAction(item, "AXPress") == AXError::success) {
      co_return std::nullopt;
    }
  }

  const AXElement window = focusedOrMainWindow(ax, app);
  if (!window) co_return command.appName + " has no window open.";

  switch (command.action) {
    case MacWindowAction::minimize: {
      const AXElement button = axElement(ax, window, "AXMinimizeButton");
      if (!button || readsFalse(ax, button, "AXEnabled")) co_return std::string("This window can't be minimized.");
      const AXError error = ax.performAction(button, "AXPress");
      std::function<bool()> changed = [&ax, window] { return axBool(ax, window, "AXMinimized") == true; };
      Task<bool> waiting = waitForChange(kEffectWait, std::move(changed), clock);
      const bool done = co_await std::move(waiting);
      if (done) co_return std::nullopt;
      TavrelLogSink::emit("TavrelMac:window %@ unchanged after 1s, AXError=%d", "AXPress", axErrorCode(error));
      if (error != AXError::success) co_return didNotRespond(command.appName);
      co_return std::nullopt;
    }
    case MacWindowAction::zoom: {
      const auto before = windowFrame(ax, window);
      const AXElement button = axElement(ax, window, "AXZoomButton");
      if (!button || readsFalse(ax, button, "AXEnabled")) co_return std::string("This window can't be zoomed.");
      const AXError error = ax.performAction(button, "AXZoomWindow");
      std::function<bool()> changed = [&ax, window, before] { return windowFrame(ax, window) != before; };
      Task<bool> waiting = waitForChange(kEffectWait, std::move(changed), clock);
      const bool done = co_await std::move(waiting);
      if (done) co_return std::nullopt;
      TavrelLogSink::emit("TavrelMac:window %@ unchanged after 1s, AXError=%d", "AXZoomWindow", axErrorCode(error));
      if (error != AXError::success) co_return didNotRespond(command.appName);
      co_return std::nullopt;
    }
    case MacWindowAction::toggleFullScreen: {
      const auto settable = ax.isAttributeSettable(window, "AXFullScreen");
      if (!settable || !*settable) co_return std::string("This window can't go full screen.");
      const bool first = axBool(ax, window, "AXFullScreen").value_or(false);
      const AXError error = ax.setAttribute(window, "AXFullScreen", AXValue(!first));
      std::function<bool()> changed = [&ax, window, first] {
        return axBool(ax, window, "AXFullScreen").value_or(first) != first;
      };
      Task<bool> waiting = waitForChange(kFullScreenWait, std::move(changed), clock);
      const bool done = co_await std::move(waiting);
      if (done) co_return std::nullopt;
      TavrelLogSink::emit("TavrelMac:window fullScreen unchanged after 1.5s, AXError=%d", axErrorCode(error));
      if (error != AXError::success) co_return didNotRespond(command.appName);
      co_return std::nullopt;
    }
    case MacWindowAction::close: {
      const AXElement button = axElement(ax, window, "AXCloseButton");
      if (!button || readsFalse(ax, button, "AXEnabled")) co_return std::string("This window can't be closed.");
      const AXError error = ax.performAction(button, "AXPress");
      std::function<bool()> gone = [&ax, window] { return !axString(ax, window, "AXRole").has_value(); };
      Task<bool> waiting = waitForChange(kEffectWait, std::move(gone), clock);
      const bool done = co_await std::move(waiting);
      if (done) co_return std::nullopt;
      TavrelLogSink::emit("TavrelMac:window %@ unchanged after 1s, AXError=%d", "AXPress", axErrorCode(error));
      if (error != AXError::success) co_return didNotRespond(command.appName);
      co_return std::nullopt;
    }
    default:
      co_return std::nullopt;
  }
}

Task<std::optional<std::string>> HostWindowActions::arrangeFrontWindow(std::shared_ptr<Accessibility> axShared,
                                                                       Command command, const Clock* clock) {
  Accessibility& ax = *axShared;
  const std::string noItem = command.appName + " has no " + displayTitle(command.action) + " in its Window menu.";
  if (command.screens.empty()) co_return noItem;
  const AXElement app = ax.application(command.pid);
  ax.setMessagingTimeout(app, kMessagingTimeout);
  const AXElement window = focusedOrMainWindow(ax, app);
  const auto frame = window ? windowFrame(ax, window) : std::nullopt;
  if (!frame || ax.isAttributeSettable(window, "AXPosition").value_or(false) != true) co_return noItem;
  // The display holding the window's centre, else the first.
  DisplayRect area = command.screens.front().second;
  for (const auto& [id, visible] : command.screens) {
    if (contains(visible, frame->x + frame->width / 2, frame->y + frame->height / 2)) {
      area = visible;
      break;
    }
  }
  const auto target = arrangedFrame(command.action, *frame, area);
  if (!target) co_return noItem;
  if (axBool(ax, window, "AXFullScreen") == true) {
    co_return std::string("This window is in Full Screen. Take it out of Full Screen first.");
  }
  const AXValue origin = AXPoint{target->x, target->y};
  AXError error = ax.setAttribute(window, "AXPosition", origin);
  if (target->width != frame->width || target->height != frame->height) {
    ax.setAttribute(window, "AXSize", AXValue(AXSize{target->width, target->height}));
    error = ax.setAttribute(window, "AXPosition", origin);
  }
  std::function<bool()> arranged = [&ax, window, target] { return windowFrame(ax, window) == target; };
  Task<bool> waiting = waitForChange(kEffectWait, std::move(arranged), clock);
  const bool done = co_await std::move(waiting);
  if (done) co_return std::nullopt;
  TavrelLogSink::emit("TavrelMac:window %@ unchanged after 1s, AXError=%d", caseName(command.action),
                      axErrorCode(error));
  if (error != AXError::success) co_return didNotRespond(command.appName);
  co_return std::nullopt;
}

DisplayRect HostWindowActions::placeOnDisplay(const DisplayRect& window, const std::optional<DisplayRect>& source,
                                              const DisplayRect& target) {
  const double width = std::min(window.width, target.width);
  const double height = std::min(window.height, target.height);
  double fx = 0.5;
  double fy = 0.5;
  if (source) {
    const double roomX = source->width - window.width;
    const double roomY = source->height - window.height;
    fx = roomX > 0 ? std::clamp((window.x - source->x) / roomX, 0.0, 1.0) : 0.5;
    fy = roomY > 0 ? std::clamp((window.y - source->y) / roomY, 0.0, 1.0) : 0.5;
  }
  const double x = std::round(target.x + std::max(target.width - width, 0.0) * fx);
  const double y = std::round(target.y + std::max(target.height - height, 0.0) * fy);
  return {x, y, width, height};
}

Task<std::optional<std::string>> HostWindowActions::moveFrontWindow(std::shared_ptr<Accessibility> axShared,
                                                                    Command command, const Clock* clock) {
  Accessibility& ax = *axShared;
  const auto target = std::ranges::find_if(command.screens, [&](const auto& s) { return s.first == command.display; });
  if (target == command.screens.end()) co_return std::string("That display isn’t on the computer any more.");
  const DisplayRect targetFrame = target->second;

  const AXElement app = ax.application(command.pid);
  ax.setMessagingTimeout(app, kMessagingTimeout);
  const AXElement window = focusedOrMainWindow(ax, app);
  if (!window) co_return command.appName + " has no window open.";
  if (axBool(ax, window, "AXFullScreen") == true) {
    co_return std::string("This window is in Full Screen. Take it out of Full Screen first.");
  }
  const auto frame = windowFrame(ax, window);
  const auto movable = ax.isAttributeSettable(window, "AXPosition");
  if (!frame || !movable || !*movable) co_return std::string("This window can’t be moved.");

  const double centreX = frame->x + frame->width / 2;
  const double centreY = frame->y + frame->height / 2;
  std::optional<DisplayRect> source;
  for (const auto& [id, visible] : command.screens) {
    if (!contains(visible, centreX, centreY)) continue;
    if (id == command.display) co_return std::string("This window is already on that display.");
    source = visible;
    break;
  }

  const DisplayRect placed = placeOnDisplay(*frame, source, targetFrame);
  const AXValue origin = AXPoint{placed.x, placed.y};
  AXError error = ax.setAttribute(window, "AXPosition", origin);
  if (placed.width != frame->width || placed.height != frame->height) {
    ax.setAttribute(window, "AXSize", AXValue(AXSize{placed.width, placed.height}));
    error = ax.setAttribute(window, "AXPosition", origin);
  }
  std::function<bool()> landed = [&ax, window, targetFrame] {
    const auto now = windowFrame(ax, window);
    return now && contains(targetFrame, now->x + now->width / 2, now->y + now->height / 2);
  };
  Task<bool> waiting = waitForChange(kEffectWait, std::move(landed), clock);
  const bool done = co_await std::move(waiting);
  if (done) co_return std::nullopt;
  TavrelLogSink::emit("TavrelMac:window moveToDisplay %u unchanged after 1s, AXError=%d", command.display,
                      axErrorCode(error));
  co_return command.appName + " did not move the window.";
}

std::optional<DisplayID> HostWindowActions::displayContainingFrontWindow(ProcessID pid, Accessibility& ax,
                                                                         const DisplayRegistry& displays) {
  const AXElement app = ax.application(pid);
  // A hung application must not hold up whoever asks.
  ax.setMessagingTimeout(app, kFrontWindowTimeout);
  const AXElement window = focusedOrMainWindow(ax, app);
  if (!window) return std::nullopt;
  const auto frame = windowFrame(ax, window);
  if (!frame || frame->width <= 0 || frame->height <= 0) return std::nullopt;

  std::optional<DisplayID> best;
  double bestArea = 0;
  for (const DisplayID id : displays.activeDisplayIDs()) {
    if (displays.mirrorsDisplay(id) != kNoDisplay) continue;
    const auto bounds = displays.bounds(id);
    if (!bounds) continue;
    const double width =
        std::min(bounds->x + bounds->width, frame->x + frame->width) - std::max(bounds->x, frame->x);
    const double height =
        std::min(bounds->y + bounds->height, frame->y + frame->height) - std::max(bounds->y, frame->y);
    const double area = width > 0 && height > 0 ? width * height : 0;
    if (!best || area > bestArea) {
      best = id;
      bestArea = area;
    }
  }
  if (bestArea <= 0) return std::nullopt;
  return best;
}

}  // namespace tavrel
