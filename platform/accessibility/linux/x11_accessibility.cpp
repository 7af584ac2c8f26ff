#include "platform/accessibility/linux/x11_accessibility.h"

#include <algorithm>

namespace tavrel {

struct X11Accessibility::Node final : AXNode {
  enum class Kind { systemWide, application, window, closeButton, minimizeButton, zoomButton };
  Node(Kind kind, ProcessID pid, X11Window window) : kind(kind), pid(pid), window(window) {}
  const Kind kind;
  const ProcessID pid;
  const X11Window window;
};

namespace {


std::expected<AXValue, AXError> unsupported() { return std::unexpected(AXError::attributeUnsupported); }

}  // namespace

X11Accessibility::X11Accessibility(std::shared_ptr<X11Desktop> desktop)
    : desktop_(std::move(desktop)), systemWide_(std::make_shared<Node>(Node::Kind::systemWide, 0, 0)) {}

X11Accessibility::~X11Accessibility() = default;

AXElement X11Accessibility::systemWide() { return systemWide_; }

AXElement X11Accessibility::application(ProcessID pid) {
  return std::make_shared<Node>(Node::Kind::application, pid, 0);
}

AXElement X11Accessibility::windowElement(X11Window window) {
  return std::make_shared<Node>(Node::Kind::window, desktop_->pid(window).value_or(0), window);
}

// Requests to the X server answer within its round trip; there is no application to wait on.
void X11Accessibility::setMessagingTimeout(const AXElement&, double) {}

std::optional<X11Window> X11Accessibility::focusedWindowOf(ProcessID pid) {
  const auto active = desktop_->activeWindow();
  if (active && desktop_->pid(*active) == pid) return active;
  return std::nullopt;
}

std::optional<X11Window> X11Accessibility::mainWindowOf(ProcessID pid) {
  const auto windows = desktop_->clientWindows();
  // Topmost first; a minimized window is nobody's main window.
  for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
    if (desktop_->pid(*window) == pid && !desktop_->isMinimized(*window)) return *window;
  }
  return std::nullopt;
}

std::expected<AXValue, AXError> X11Accessibility::copyAttribute(const AXElement& element,
                                                                std::string_view attribute) {
  const auto* node = dynamic_cast<const Node*>(element.get());
  if (!node) return std::unexpected(AXError::illegalArgument);
  switch (node->kind) {
    case Node::Kind::systemWide:
      if (attribute == "AXRole") return AXValue(std::string("AXSystemWide"));
      return unsupported();
    case Node::Kind::application: {
      if (attribute == "AXRole") return AXValue(std::string("AXApplication"));
      std::optional<X11Window> window;
      if (attribute == "AXFocusedWindow") {
        window = focusedWindowOf(node->pid);
      } else if (attribute == "AXMainWindow") {
        window = mainWindowOf(node->pid);
      } else if (attribute == "AXWindows") {
        std::vector<AXElement> windows;
        for (const X11Window w : desktop_->clientWindows()) {
          if (desktop_->pid(w) == node->pid) windows.push_back(windowElement(w));
        }
        return AXValue(std::move(windows));
      } else {
        return unsupported();
      }
      if (!window) return std::unexpected(AXError::noValue);
      return AXValue(windowElement(*window));
    }
    case Node::Kind::window: {
      if (!desktop_->exists(node->window)) return std::unexpected(AXError::invalidUIElement);
      if (attribute == "AXRole") return AXValue(std::string("AXWindow"));
      if (attribute == "AXSubrole") return AXValue(std::string("AXStandardWindow"));
      if (attribute == "AXTitle") return AXValue(desktop_->windowClass(node->window).value_or(""));
      if (attribute == "AXMinimized") return AXValue(desktop_->isMinimized(node->window));
      if (attribute == "AXFullScreen") return AXValue(desktop_->isFullScreen(node->window));
      if (attribute == "AXParent") {
        if (node->pid <= 0) return std::unexpected(AXError::noValue);
        return AXValue(application(node->pid));
      }
      if (attribute == "AXPosition" || attribute == "AXSize") {
        const auto frame = desktop_->frame(node->window);
        if (!frame) return std::unexpected(AXError::cannotComplete);
        if (attribute == "AXPosition") return AXValue(AXPoint{frame->x, frame->y});
        return AXValue(AXSize{frame->width, frame->height});
      }
      const auto button = [&](Node::Kind kind) {
        return AXValue(AXElement(std::make_shared<Node>(kind, node->pid, node->window)));
      };
      if (attribute == "AXCloseButton") return button(Node::Kind::closeButton);
      if (attribute == "AXMinimizeButton") return button(Node::Kind::minimizeButton);
      if (attribute == "AXZoomButton") return button(Node::Kind::zoomButton);
      return unsupported();
    }
    case Node::Kind::closeButton:
    case Node::Kind::minimizeButton:
    case Node::Kind::zoomButton:
      if (!desktop_->exists(node->window)) return std::unexpected(AXError::invalidUIElement);
      if (attribute == "AXRole") return AXValue(std::string("AXButton"));
      if (attribute == "AXSubrole") {
        return AXValue(std::string(node->kind == Node::Kind::closeButton      ? "AXCloseButton"
                                   : node->kind == Node::Kind::minimizeButton ? "AXMinimizeButton"
                                                                              : "AXZoomButton"));
      }
      // Maximising is the window manager's; without one the zoom button is disabled.
      if (attribute == "AXEnabled") {
        return AXValue(node->kind != Node::Kind::zoomButton || desktop_->hasWindowManager());
      }
      if (attribute == "AXParent") return AXValue(windowElement(node->window));
      return unsupported();
  }
  return unsupported();
}

std::expected<bool, AXError> X11Accessibility::isAttributeSettable(const AXElement& element,
                                                                   std::string_view attribute) {
  const auto* node = dynamic_cast<const Node*>(element.get());
  if (!node) return std::unexpected(AXError::illegalArgument);
  if (node->kind != Node::Kind::window) return false;
  if (!desktop_->exists(node->window)) return std::unexpected(AXError::invalidUIElement);
  if (attribute == "AXPosition" || attribute == "AXSize") return true;
  if (attribute == "AXFullScreen") return desktop_->hasWindowManager();
  return false;
}

AXError X11Accessibility::setAttribute(const AXElement& element, std::string_view attribute, const AXValue& value) {
  const auto* node = dynamic_cast<const Node*>(element.get());
  if (!node) return AXError::illegalArgument;
  if (node->kind != Node::Kind::window) return AXError::attributeUnsupported;
  if (!desktop_->exists(node->window)) return AXError::invalidUIElement;
  bool sent = false;
  if (attribute == "AXPosition") {
    const auto* point = std::get_if<AXPoint>(&value);
    if (!point) return AXError::illegalArgument;
    sent = desktop_->moveResize(node->window, *point, std::nullopt);
  } else if (attribute == "AXSize") {
    const auto* size = std::get_if<AXSize>(&value);
    if (!size) return AXError::illegalArgument;
    sent = desktop_->moveResize(node->window, std::nullopt, *size);
  } else if (attribute == "AXFullScreen") {
    const auto* on = std::get_if<bool>(&value);
    if (!on) return AXError::illegalArgument;
    sent = desktop_->setFullScreen(node->window, *on);
  } else {
    return AXError::attributeUnsupported;
  }
  return sent ? AXError::success : AXError::cannotComplete;
}

AXError X11Accessibility::performAction(const AXElement& element, std::string_view action) {
  const auto* node = dynamic_cast<const Node*>(element.get());
  if (!node) return AXError::illegalArgument;
  bool sent = false;
  switch (node->kind) {
    case Node::Kind::closeButton:
      if (action != "AXPress") return AXError::actionUnsupported;
      sent = desktop_->close(node->window);
      break;
    case Node::Kind::minimizeButton:
      if (action != "AXPress") return AXError::actionUnsupported;
      sent = desktop_->iconify(node->window);
      break;
    case Node::Kind::zoomButton:
      if (action != "AXPress" && action != "AXZoomWindow") return AXError::actionUnsupported;
      sent = desktop_->toggleMaximized(node->window);
      break;
    default:
      return AXError::actionUnsupported;
  }
  return sent ? AXError::success : AXError::cannotComplete;
}

std::expected<AXElement, AXError> X11Accessibility::elementAtPosition(const AXElement&, float x, float y) {
  const auto window = desktop_->windowAt(x, y);
  if (!window) return std::unexpected(AXError::noValue);
  return windowElement(*window);
}

std::expected<ProcessID, AXError> X11Accessibility::processID(const AXElement& element) {
  const auto* node = dynamic_cast<const Node*>(element.get());
  if (!node || node->pid <= 0) return std::unexpected(AXError::invalidUIElement);
  return node->pid;
}

std::expected<std::shared_ptr<AXObserver>, AXError> X11Accessibility::createObserver(ProcessID,
                                                                                     AXObserver::Callback) {
  return std::unexpected(AXError::notImplemented);
}

}  // namespace tavrel
