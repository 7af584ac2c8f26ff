#include "platform/accessibility/linux/atspi_accessibility.h"

// The bus's role and state numbers: a header of constants only.
#include <at-spi-2.0/atspi/atspi-constants.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "platform/accessibility/linux/x11_accessibility.h"

namespace tavrel {

namespace {

constexpr double kAtspiDefaultTimeout = 0.5;
// The element at a point is found by walking down at most this far.
constexpr int kHitTestDepth = 32;

constexpr std::uint64_t stateBit(AtspiStateType state) { return std::uint64_t{1} << state; }

bool isMenuContainer(std::uint32_t role) {
  return role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_POPUP_MENU;
}

bool isMenuItemRole(std::uint32_t role) {
  return role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM ||
         role == ATSPI_ROLE_TEAROFF_MENU_ITEM;
}

// The host's role for a bus role; a menu's depends on what holds it.
std::string roleText(std::uint32_t role, std::optional<std::uint32_t> parentRole) {
  switch (role) {
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_MENU:
      if (parentRole == ATSPI_ROLE_MENU_BAR) return "AXMenuBarItem";
      if (parentRole && isMenuContainer(*parentRole)) return "AXMenuItem";
      return "AXMenu";
    case ATSPI_ROLE_POPUP_MENU: return "AXMenu";
    case ATSPI_ROLE_SEPARATOR:
      return parentRole && isMenuContainer(*parentRole) ? "AXMenuItem" : "AXSplitter";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_EDITBAR: return "AXTextField";
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_PARAGRAPH: return "AXTextArea";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME: return "AXWebArea";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER: return "AXGroup";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_LABEL: return "AXStaticText";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return "AXWindow";
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    default:
      if (isMenuItemRole(role)) return "AXMenuItem";
      return "AXUnknown";
  }
}

bool isRootPath(const std::string& path) { return path == "/org/a11y/atspi/accessible/root"; }

}  // namespace

class AtspiAccessibility::AppNode final : public AXNode {
 public:
  AppNode(ProcessID pid, AXElement windows) : pid(pid), windows(std::move(windows)) {}
  const ProcessID pid;
  // The same application as the X server's windows show it.
  const AXElement windows;
  std::atomic<double> timeout{kAtspiDefaultTimeout};
};

class AtspiAccessibility::ElementNode final : public AXNode {
 public:
  ElementNode(AtspiRef ref, double seconds, bool menuView) : ref(std::move(ref)), menuView(menuView), timeout(seconds) {}
  const AtspiRef ref;
  // The menu side of a menu that is also an item.
  const bool menuView;
  std::atomic<double> timeout;

  // What does not change while an element lives, read once.
  std::mutex memoLock;
  std::optional<std::uint32_t> role;
  std::optional<std::optional<std::uint32_t>> parentRole;
  std::optional<std::vector<AtspiAction>> actions;
};

// Where a menu bar of the host's model has its system menu, which toolkit bars do not have.
class AtspiAccessibility::SystemMenuNode final : public AXNode {};

// The whole desktop, where no X session stands for it.
class AtspiAccessibility::SystemWideNode final : public AXNode {};

// The toolkits' focus and window activations in one application, from the bus desktop's events.
class AtspiAccessibility::Observer final : public AXObserver {
 public:
  Observer(std::shared_ptr<AtspiDesktop> desktop, ProcessID pid, Callback callback)
      : desktop_(std::move(desktop)), state_(std::make_shared<State>()) {
    state_->pid = pid;
    state_->callback = std::move(callback);
    state_->bus = desktop_->bus();
    listener_ = desktop_->addListener([state = state_](const AtspiEvent& event) { state->heard(event); });
  }
  ~Observer() override {
    desktop_->removeListener(listener_);
    unschedule();
  }

  AXError addNotification(const AXElement&, std::string_view notification) override {
    if (!isKnown(notification)) return AXError::notificationUnsupported;
    const std::lock_guard lock(state_->mutex);
    state_->notifications.insert(std::string(notification));
    return AXError::success;
  }
  AXError removeNotification(const AXElement&, std::string_view notification) override {
    const std::lock_guard lock(state_->mutex);
    state_->notifications.erase(std::string(notification));
    return AXError::success;
  }
  void schedule(Executor& executor) override {
    const std::lock_guard lock(state_->mutex);
    state_->executor = executor.weak();
    state_->scheduled = std::make_shared<std::atomic<bool>>(true);
  }
  void unschedule() override {
    const std::lock_guard lock(state_->mutex);
    if (state_->scheduled) *state_->scheduled = false;
    state_->scheduled.reset();
  }

 private:
  static bool isKnown(std::string_view notification) {
    return notification == "AXFocusedUIElementChanged" || notification == "AXFocusedWindowChanged";
  }

  struct State {
    std::mutex mutex;
    ProcessID pid = 0;
    Callback callback;
    std::shared_ptr<AtspiBus> bus;
    std::set<std::string, std::less<>> notifications;
    WeakExecutor executor;
    // Set while scheduled; a delivery already on its way checks it when it runs.
    std::shared_ptr<std::atomic<bool>> scheduled;

    void heard(const AtspiEvent& event) {
      const char* notification = event.kind == AtspiEvent::Kind::focusGained       ? "AXFocusedUIElementChanged"
                                 : event.kind == AtspiEvent::Kind::windowActivated ? "AXFocusedWindowChanged"
                                                                                   : nullptr;
      if (!notification || bus->processID(event.source.bus) != pid) return;
      WeakExecutor target;
      std::shared_ptr<std::atomic<bool>> live;
      {
        const std::lock_guard lock(mutex);
        if (!scheduled || !notifications.contains(notification)) return;
        target = executor;
        live = scheduled;
      }
      AXElement element = std::make_shared<ElementNode>(event.source, kAtspiDefaultTimeout, false);
      target.post([live, callback = callback, element = std::move(element), name = std::string(notification)] {
        if (*live && callback) callback(element, name);
      });
    }
  };

  std::shared_ptr<AtspiDesktop> desktop_;
  std::shared_ptr<State> state_;
  std::uint64_t listener_ = 0;
};

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<X11Desktop> desktop, std::shared_ptr<AtspiBus> bus)
    : desktop_(std::move(desktop)),
      bus_(std::move(bus)),
      windows_(std::make_shared<X11Accessibility>(desktop_)),
      systemWide_(windows_->systemWide()) {}

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<AtspiDesktop> desktop)
    : busDesktop_(std::move(desktop)), bus_(busDesktop_->bus()), systemWide_(std::make_shared<SystemWideNode>()) {}

AtspiAccessibility::~AtspiAccessibility() = default;

AXElement AtspiAccessibility::systemWide() { return systemWide_; }

AXElement AtspiAccessibility::application(ProcessID pid) {
  return std::make_shared<AppNode>(pid, windows_ ? windows_->application(pid) : nullptr);
}

AXElement AtspiAccessibility::wrap(AtspiRef ref, double timeout, bool menuView) {
  return std::make_shared<ElementNode>(std::move(ref), timeout, menuView);
}

void AtspiAccessibility::setMessagingTimeout(const AXElement& element, double seconds) {
  const double timeout = seconds > 0 ? seconds : kAtspiDefaultTimeout;
  if (auto* app = dynamic_cast<AppNode*>(element.get())) {
    app->timeout = timeout;
  } else if (auto* node = dynamic_cast<ElementNode*>(element.get())) {
    node->timeout = timeout;
  }
}

std::expected<AtspiRef, AXError> AtspiAccessibility::applicationRoot(ProcessID pid, double timeout) {
  if (pid <= 0) return std::unexpected(AXError::invalidUIElement);
  auto applications = bus_->applications(timeout);
  if (!applications) return std::unexpected(applications.error());
  for (auto& root : *applications) {
    if (bus_->processID(root.bus) == pid) return std::move(root);
  }
  return std::unexpected(AXError::noValue);
}

// The menu bar of the application's active window, else of its first window showing one.
std::expected<AXValue, AXError> AtspiAccessibility::menuBarOf(const AppNode& app) {
  const double timeout = app.timeout;
  const auto root = applicationRoot(app.pid, timeout);
  if (!root) return std::unexpected(root.error() == AXError::noValue ? AXError::attributeUnsupported : root.error());
  auto frames = bus_->children(*root, timeout);
  if (!frames) return std::unexpected(frames.error());
  std::stable_partition(frames->begin(), frames->end(), [&](const AtspiRef& frame) {
    const auto states = bus_->states(frame, timeout);
    return states && (*states & stateBit(ATSPI_STATE_ACTIVE));
  });
  for (const auto& frame : *frames) {
    auto found = bus_->matches(frame, stateBit(ATSPI_STATE_SHOWING), {ATSPI_ROLE_MENU_BAR}, 1, timeout);
    if (!found) {
      if (found.error() == AXError::cannotComplete) return std::unexpected(found.error());
      continue;
    }
    if (!found->empty()) return AXValue(wrap(found->front(), timeout));
  }
  return std::unexpected(AXError::noValue);
}

// The application's windows, and its open pop-up menus in place of the windows holding them,
// as the host expects to find an open menu among an application's children.
std::expected<AXValue, AXError> AtspiAccessibility::childrenOf(const AppNode& app) {
  const double timeout = app.timeout;
  const auto root = applicationRoot(app.pid, timeout);
  if (!root) return std::unexpected(root.error());
  auto windows = bus_->children(*root, timeout);
  if (!windows) return std::unexpected(windows.error());
  std::vector<AXElement> children;
  for (auto& window : *windows) {
    const auto role = bus_->role(window, timeout);
    if (!role) continue;
    if (*role != ATSPI_ROLE_WINDOW) {
      children.push_back(wrap(std::move(window), timeout));
      continue;
    }
    const auto inner = bus_->children(window, timeout);
    if (!inner) continue;
    for (const auto& candidate : *inner) {
      const auto innerRole = bus_->role(candidate, timeout);
      if (!innerRole || (*innerRole != ATSPI_ROLE_MENU && *innerRole != ATSPI_ROLE_POPUP_MENU)) continue;
      const auto states = bus_->states(candidate, timeout);
      if (states && (*states & stateBit(ATSPI_STATE_SHOWING))) children.push_back(wrap(candidate, timeout));
    }
  }
  return AXValue(std::move(children));
}

std::expected<AXValue, AXError> AtspiAccessibility::focusedElementOf(ProcessID pid, double timeout) {
  const auto root = applicationRoot(pid, timeout);
  if (!root) return std::unexpected(root.error());
  auto frames = bus_->children(*root, timeout);
  if (!frames) return std::unexpected(frames.error());
  for (const auto& frame : *frames) {
    auto found = bus_->matches(frame, stateBit(ATSPI_STATE_FOCUSED), {}, 1, timeout);
    if (!found) {
      if (found.error() == AXError::cannotComplete) return std::unexpected(found.error());
      continue;
    }
    if (!found->empty()) return AXValue(wrap(found->front(), timeout));
  }
  return std::unexpected(AXError::noValue);
}

std::expected<std::string, AXError> AtspiAccessibility::axRole(ElementNode& node) {
  if (node.menuView) return std::string("AXMenu");
  const double timeout = node.timeout;
  std::optional<std::uint32_t> role;
  std::optional<std::optional<std::uint32_t>> parentRole;
  {
    const std::lock_guard lock(node.memoLock);
    role = node.role;
    parentRole = node.parentRole;
  }
  if (!role) {
    auto read = bus_->role(node.ref, timeout);
    if (!read) return std::unexpected(read.error());
    role = *read;
  }
  const bool needsParent = *role == ATSPI_ROLE_MENU || *role == ATSPI_ROLE_SEPARATOR;
  if (needsParent && !parentRole) {
    parentRole.emplace();
    if (auto parent = bus_->parent(node.ref, timeout); parent && *parent) {
      if (auto read = bus_->role(**parent, timeout)) *parentRole = *read;
    }
  }
  {
    const std::lock_guard lock(node.memoLock);
    node.role = role;
    if (parentRole) node.parentRole = parentRole;
  }
  return roleText(*role, parentRole.value_or(std::nullopt));
}

std::expected<AXValue, AXError> AtspiAccessibility::parentOf(ElementNode& node) {
  const double timeout = node.timeout;
  if (node.menuView) return AXValue(wrap(node.ref, timeout));
  auto parent = bus_->parent(node.ref, timeout);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return std::unexpected(AXError::noValue);
  if (isRootPath((*parent)->path)) {
    const auto pid = bus_->processID((*parent)->bus);
    if (!pid) return std::unexpected(AXError::noValue);
    return AXValue(application(*pid));
  }
  // An item's parent is the menu side of a menu that is also an item.
  auto holder = std::make_shared<ElementNode>(**parent, timeout, false);
  const auto holderRole = axRole(*holder);
  if (holderRole && (*holderRole == "AXMenuBarItem" || *holderRole == "AXMenuItem")) {
    return AXValue(wrap(**parent, timeout, true));
  }
  return AXValue(AXElement(std::move(holder)));
}

std::expected<AXValue, AXError> AtspiAccessibility::shortcutAttribute(ElementNode& node, std::string_view attribute) {
  std::optional<std::vector<AtspiAction>> actions;
  {
    const std::lock_guard lock(node.memoLock);
    actions = node.actions;
  }
  if (!actions) {
    auto read = bus_->actions(node.ref, node.timeout);
    if (!read) return std::unexpected(read.error());
    actions = std::move(*read);
    const std::lock_guard lock(node.memoLock);
    node.actions = actions;
  }
  std::optional<AtspiShortcut> shortcut;
  for (const auto& action : *actions) {
    if ((shortcut = parseAtspiKeyBinding(action.keyBinding))) break;
  }
  if (!shortcut) return std::unexpected(AXError::noValue);
  if (attribute == "AXMenuItemCmdChar") {
    if (shortcut->character.empty()) return std::unexpected(AXError::noValue);
    return AXValue(shortcut->character);
  }
  if (attribute == "AXMenuItemCmdGlyph") {
    if (!shortcut->glyph) return std::unexpected(AXError::noValue);
    return AXValue(static_cast<double>(*shortcut->glyph));
  }
  return AXValue(static_cast<double>(shortcut->modifiers));
}

std::expected<AXValue, AXError> AtspiAccessibility::elementAttribute(ElementNode& node, std::string_view attribute) {
  const double timeout = node.timeout;
  const auto stateIs = [&](AtspiStateType state) -> std::expected<AXValue, AXError> {
    const auto states = bus_->states(node.ref, timeout);
    if (!states) return std::unexpected(states.error());
    return AXValue((*states & stateBit(state)) != 0);
  };
  if (attribute == "AXRole") {
    auto role = axRole(node);
    if (!role) return std::unexpected(role.error());
    return AXValue(std::move(*role));
  }
  if (attribute == "AXChildren") {
    auto role = axRole(node);
    if (!role) return std::unexpected(role.error());
    bool holdsMenu = false;
    {
      const std::lock_guard lock(node.memoLock);
      holdsMenu = node.role == ATSPI_ROLE_MENU;
    }
    if (!node.menuView && holdsMenu && (*role == "AXMenuBarItem" || *role == "AXMenuItem")) {
      return AXValue(std::vector<AXElement>{wrap(node.ref, timeout, true)});
    }
    auto children = bus_->children(node.ref, timeout);
    if (!children) return std::unexpected(children.error());
    std::vector<AXElement> elements;
    elements.reserve(children->size() + 1);
    if (*role == "AXMenuBar") elements.push_back(std::make_shared<SystemMenuNode>());
    for (auto& child : *children) elements.push_back(wrap(std::move(child), timeout));
    return AXValue(std::move(elements));
  }
  if (attribute == "AXParent") return parentOf(node);
  if (attribute == "AXTitle" || attribute == "AXDescription") {
    if (node.menuView) return AXValue(std::string());
    auto name = bus_->name(node.ref, timeout);
    if (!name) return std::unexpected(name.error());
    return AXValue(std::move(*name));
  }
  if (attribute == "AXSubrole") {
    const auto role = bus_->role(node.ref, timeout);
    if (role && *role == ATSPI_ROLE_PASSWORD_TEXT) return AXValue(std::string("AXSecureTextField"));
    return std::unexpected(AXError::noValue);
  }
  if (attribute == "AXRoleDescription") {
    auto name = bus_->roleName(node.ref, timeout);
    if (!name) return std::unexpected(name.error());
    return AXValue(std::move(*name));
  }
  if (attribute == "AXEnabled") {
    // Toolkits mark separators sensitive; the host's model knows them as disabled, untitled items.
    if (auto role = bus_->role(node.ref, timeout); role && *role == ATSPI_ROLE_SEPARATOR) return AXValue(false);
    return stateIs(ATSPI_STATE_SENSITIVE);
  }
  if (attribute == "AXEditable") return stateIs(ATSPI_STATE_EDITABLE);
  if (attribute == "AXFocused") return stateIs(ATSPI_STATE_FOCUSED);
  if (attribute == "AXMinimized") return stateIs(ATSPI_STATE_ICONIFIED);
  if (attribute == "AXMenuItemMarkChar") {
    const auto states = bus_->states(node.ref, timeout);
    if (!states) return std::unexpected(states.error());
    if (!(*states & stateBit(ATSPI_STATE_CHECKED))) return std::unexpected(AXError::noValue);
    return AXValue(std::string("✓"));
  }
  if (attribute == "AXMenuItemCmdChar" || attribute == "AXMenuItemCmdGlyph" || attribute == "AXMenuItemCmdModifiers") {
    if (node.menuView) return std::unexpected(AXError::noValue);
    return shortcutAttribute(node, attribute);
  }
  if (attribute == "AXMenuItemCmdVirtualKey") return std::unexpected(AXError::noValue);
  // A Wayland toolkit gives positions in its window's own coordinates, not the screen's.
  if (attribute == "AXPosition" && busDesktop_) return std::unexpected(AXError::noValue);
  if (attribute == "AXPosition" || attribute == "AXSize") {
    const auto box = bus_->extents(node.ref, timeout);
    if (!box) return std::unexpected(box.error());
    if (attribute == "AXPosition") return AXValue(AXPoint{double((*box)[0]), double((*box)[1])});
    return AXValue(AXSize{double((*box)[2]), double((*box)[3])});
  }
  if (attribute == "AXNumberOfCharacters") {
    const auto count = bus_->characterCount(node.ref, timeout);
    if (!count) return std::unexpected(count.error());
    return AXValue(static_cast<double>(*count));
  }
  if (attribute == "AXSelectedTextRange") {
    const auto caret = bus_->caretOffset(node.ref, timeout);
    if (!caret) return std::unexpected(caret.error());
    if (*caret < 0) return std::unexpected(AXError::noValue);
    return AXValue(AXRange{*caret, 0});
  }
  if (attribute == "AXValue") {
    const auto count = bus_->characterCount(node.ref, timeout);
    if (!count) return std::unexpected(count.error());
    auto text = bus_->text(node.ref, *count, timeout);
    if (!text) return std::unexpected(text.error());
    return AXValue(std::move(*text));
  }
  return std::unexpected(AXError::attributeUnsupported);
}

std::expected<AXValue, AXError> AtspiAccessibility::copyAttribute(const AXElement& element,
                                                                  std::string_view attribute) {
  if (dynamic_cast<SystemMenuNode*>(element.get())) {
    if (attribute == "AXRole") return AXValue(std::string("AXMenuBarItem"));
    if (attribute == "AXTitle") return AXValue(std::string());
    if (attribute == "AXChildren") return AXValue(std::vector<AXElement>{});
    if (attribute == "AXEnabled") return AXValue(false);
    return std::unexpected(AXError::noValue);
  }
  if (auto* node = dynamic_cast<ElementNode*>(element.get())) return elementAttribute(*node, attribute);
  if (auto* app = dynamic_cast<AppNode*>(element.get())) {
    if (attribute == "AXMenuBar") return menuBarOf(*app);
    if (attribute == "AXFocusedUIElement") return focusedElementOf(app->pid, app->timeout);
    if (attribute == "AXChildren") return childrenOf(*app);
    if (!windows_) return appWindowAttribute(*app, attribute);
    return windows_->copyAttribute(app->windows, attribute);
  }
  if (element == systemWide_ && attribute == "AXFocusedUIElement") {
    std::optional<ProcessID> pid;
    if (desktop_) {
      const auto active = desktop_->activeWindow();
      pid = active ? desktop_->pid(*active) : std::nullopt;
    } else if (const auto active = busDesktop_->activeWindow()) {
      pid = active->pid;
    }
    if (!pid || *pid <= 0) return std::unexpected(AXError::noValue);
    return focusedElementOf(*pid, kAtspiDefaultTimeout);
  }
  if (dynamic_cast<SystemWideNode*>(element.get())) {
    if (attribute == "AXRole") return AXValue(std::string("AXSystemWide"));
    return std::unexpected(AXError::attributeUnsupported);
  }
  if (!windows_) return std::unexpected(AXError::illegalArgument);
  return windows_->copyAttribute(element, attribute);
}

std::expected<AXValue, AXError> AtspiAccessibility::appWindowAttribute(const AppNode& app,
                                                                       std::string_view attribute) {
  const double timeout = app.timeout;
  if (attribute == "AXRole") return AXValue(std::string("AXApplication"));
  const auto found = busDesktop_->application(app.pid, timeout);
  if (!found) return std::unexpected(AXError::invalidUIElement);
  if (attribute == "AXTitle") return AXValue(found->name);
  if (attribute != "AXWindows" && attribute != "AXFocusedWindow" && attribute != "AXMainWindow") {
    return std::unexpected(AXError::attributeUnsupported);
  }
  std::vector<AtspiWindow> windows = busDesktop_->windows(*found, timeout);
  std::erase_if(windows, [](const AtspiWindow& window) { return !window.normal; });
  if (attribute == "AXWindows") {
    std::vector<AXElement> elements;
    for (auto& window : windows) elements.push_back(wrap(std::move(window.ref), timeout));
    return AXValue(std::move(elements));
  }
  auto chosen = std::ranges::find_if(windows, [](const AtspiWindow& window) { return window.active; });
  // The main window: the active one, else the first one shown.
  if (chosen == windows.end() && attribute == "AXMainWindow") {
    chosen = std::ranges::find_if(windows, [](const AtspiWindow& w) { return w.showing && !w.iconified; });
  }
  if (chosen == windows.end()) return std::unexpected(AXError::noValue);
  return AXValue(wrap(chosen->ref, timeout));
}

std::expected<bool, AXError> AtspiAccessibility::isAttributeSettable(const AXElement& element,
                                                                     std::string_view attribute) {
  if (dynamic_cast<SystemMenuNode*>(element.get())) return false;
  if (auto* node = dynamic_cast<ElementNode*>(element.get())) {
    if (attribute != "AXValue" || node->menuView) return false;
    const auto states = bus_->states(node->ref, node->timeout);
    if (!states) return std::unexpected(states.error());
    if (!(*states & stateBit(ATSPI_STATE_EDITABLE))) return false;
    const auto interfaces = bus_->interfaces(node->ref, node->timeout);
    if (!interfaces) return std::unexpected(interfaces.error());
    return std::ranges::find(*interfaces, "org.a11y.atspi.EditableText") != interfaces->end();
  }
  if (!windows_) return false;
  if (auto* app = dynamic_cast<AppNode*>(element.get())) return windows_->isAttributeSettable(app->windows, attribute);
  return windows_->isAttributeSettable(element, attribute);
}

AXError AtspiAccessibility::setAttribute(const AXElement& element, std::string_view attribute, const AXValue& value) {
  if (dynamic_cast<SystemMenuNode*>(element.get())) return AXError::attributeUnsupported;
  if (dynamic_cast<ElementNode*>(element.get())) return AXError::attributeUnsupported;
  if (!windows_) return AXError::attributeUnsupported;
  if (auto* app = dynamic_cast<AppNode*>(element.get())) return windows_->setAttribute(app->windows, attribute, value);
  return windows_->setAttribute(element, attribute, value);
}

AXError AtspiAccessibility::performAction(const AXElement& element, std::string_view action) {
  auto* node = dynamic_cast<ElementNode*>(element.get());
  if (dynamic_cast<SystemMenuNode*>(element.get())) return AXError::actionUnsupported;
  if (!node) {
    if (!windows_) return AXError::actionUnsupported;
    if (auto* app = dynamic_cast<AppNode*>(element.get())) return windows_->performAction(app->windows, action);
    return windows_->performAction(element, action);
  }
  if (action != "AXPress" || node->menuView) return AXError::actionUnsupported;
  const auto actions = bus_->actions(node->ref, node->timeout);
  if (!actions) return actions.error();
  if (actions->empty()) return AXError::actionUnsupported;
  std::int32_t index = 0;
  for (std::size_t i = 0; i < actions->size(); ++i) {
    const std::string name = atspiLowered((*actions)[i].name);
    if (name == "click" || name == "press" || name == "activate") {
      index = static_cast<std::int32_t>(i);
      break;
    }
  }
  return bus_->doAction(node->ref, index, node->timeout);
}

// The deepest element at the point inside the window there, else the window itself.
std::expected<AXElement, AXError> AtspiAccessibility::elementAtPosition(const AXElement& root, float x, float y) {
  // Without the X session's windows nothing tells which window is at a point of the screen.
  if (!windows_) return std::unexpected(AXError::noValue);
  auto window = windows_->elementAtPosition(root, x, y);
  if (!window) return window;
  const auto pid = windows_->processID(*window);
  if (!pid) return window;
  const auto appRoot = applicationRoot(*pid, kAtspiDefaultTimeout);
  if (!appRoot) return window;
  const auto frames = bus_->children(*appRoot, kAtspiDefaultTimeout);
  if (!frames) return window;
  const auto px = static_cast<std::int32_t>(x);
  const auto py = static_cast<std::int32_t>(y);
  for (const auto& frame : *frames) {
    const auto box = bus_->extents(frame, kAtspiDefaultTimeout);
    if (!box || px < (*box)[0] || py < (*box)[1] || px >= (*box)[0] + (*box)[2] || py >= (*box)[1] + (*box)[3]) {
      continue;
    }
    AtspiRef current = frame;
    for (int depth = 0; depth < kHitTestDepth; ++depth) {
      const auto inner = bus_->accessibleAtPoint(current, px, py, kAtspiDefaultTimeout);
      if (!inner || !*inner || **inner == current) break;
      current = **inner;
    }
    return wrap(current, kAtspiDefaultTimeout);
  }
  return window;
}

std::expected<ProcessID, AXError> AtspiAccessibility::processID(const AXElement& element) {
  if (auto* node = dynamic_cast<ElementNode*>(element.get())) {
    const auto pid = bus_->processID(node->ref.bus);
    if (!pid) return std::unexpected(AXError::invalidUIElement);
    return *pid;
  }
  if (auto* app = dynamic_cast<AppNode*>(element.get())) return app->pid;
  if (dynamic_cast<SystemMenuNode*>(element.get()) || !windows_) return std::unexpected(AXError::invalidUIElement);
  return windows_->processID(element);
}

std::expected<std::shared_ptr<AXObserver>, AXError> AtspiAccessibility::createObserver(ProcessID pid,
                                                                                       AXObserver::Callback callback) {
  if (busDesktop_) {
    if (pid <= 0) return std::unexpected(AXError::illegalArgument);
    return std::make_shared<Observer>(busDesktop_, pid, std::move(callback));
  }
  return windows_->createObserver(pid, std::move(callback));
}

}  // namespace tavrel
