#pragma once

#include <memory>

#include "platform/accessibility/accessibility.h"
#include "platform/accessibility/linux/atspi_key_binding.h"
#include "platform/accessibility/linux/atspi_bus.h"
#include "platform/accessibility/linux/atspi_desktop.h"
#include "platform/accessibility/linux/x11_desktop.h"

namespace tavrel {

class X11Accessibility;

// Accessibility of an X session with its applications' own trees from the accessibility bus
// (AT-SPI): windows, their frames and buttons come from the X server as X11Accessibility
// gives them; an application's menu bar, its menus and items, the focused element and the
// element at a point come from the toolkit's tree on the bus, in the vocabulary the host
// reads ("AXMenuBar", "AXMenuBarItem", "AXMenu", "AXMenuItem", "AXTextField", ...).
//
// The bus's menus differ from the host's model in one way: a menu of the bar, or a submenu,
// is one object that is both the item (its title) and the menu (its items). It is shown as
// an item whose only child is a menu view of the same object, as the host expects.
//
// A menu bar's first child is an empty, untitled item standing where the host's model keeps a
// system menu, which toolkit bars do not have, so the bar's own menus count from 1 as the model
// expects.
//
// Every bus call is bounded by the element's messaging timeout (0.5 s unless set). No
// observer can be made: a text focus follows by polling, clicks and the focused element.
//
// Made over an AtspiDesktop instead (a Wayland session, whose windows no X client sees), the
// bus alone answers: an application's windows are its frames and dialogs there (their title,
// size and whether minimised; where they are on the screen is not known, so no element has a
// position and no element is found at a point), the focused element is the active window's
// application's, and observers deliver the toolkits' focus and window activations
// ("AXFocusedUIElementChanged", "AXFocusedWindowChanged"). No window can be moved, resized or
// closed from the bus.
class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility(std::shared_ptr<X11Desktop> desktop, std::shared_ptr<AtspiBus> bus);
  explicit AtspiAccessibility(std::shared_ptr<AtspiDesktop> desktop);
  ~AtspiAccessibility() override;

  bool isProcessTrusted() override { return true; }
  AXElement systemWide() override;
  AXElement application(ProcessID pid) override;
  void setMessagingTimeout(const AXElement& element, double seconds) override;
  std::expected<AXValue, AXError> copyAttribute(const AXElement& element, std::string_view attribute) override;
  std::expected<bool, AXError> isAttributeSettable(const AXElement& element, std::string_view attribute) override;
  AXError setAttribute(const AXElement& element, std::string_view attribute, const AXValue& value) override;
  AXError performAction(const AXElement& element, std::string_view action) override;
  std::expected<AXElement, AXError> elementAtPosition(const AXElement& root, float x, float y) override;
  std::expected<ProcessID, AXError> processID(const AXElement& element) override;
  std::expected<std::shared_ptr<AXObserver>, AXError> createObserver(ProcessID pid,
                                                                     AXObserver::Callback callback) override;

 private:
  class AppNode;
  class ElementNode;
  class SystemMenuNode;
  class SystemWideNode;
  class Observer;
  std::expected<AtspiRef, AXError> applicationRoot(ProcessID pid, double timeout);
  std::expected<AXValue, AXError> menuBarOf(const AppNode& app);
  std::expected<AXValue, AXError> childrenOf(const AppNode& app);
  std::expected<AXValue, AXError> focusedElementOf(ProcessID pid, double timeout);
  std::expected<AXValue, AXError> elementAttribute(ElementNode& node, std::string_view attribute);
  std::expected<std::string, AXError> axRole(ElementNode& node);
  std::expected<AXValue, AXError> parentOf(ElementNode& node);
  std::expected<AXValue, AXError> shortcutAttribute(ElementNode& node, std::string_view attribute);
  AXElement wrap(AtspiRef ref, double timeout, bool menuView = false);
  // Without an X desktop: what the application's windows on the bus answer.
  std::expected<AXValue, AXError> appWindowAttribute(const AppNode& app, std::string_view attribute);

  // One of the two: the X session's windows, or the bus's alone.
  std::shared_ptr<X11Desktop> desktop_;
  std::shared_ptr<AtspiDesktop> busDesktop_;
  std::shared_ptr<AtspiBus> bus_;
  std::shared_ptr<X11Accessibility> windows_;
  AXElement systemWide_;
};


}  // namespace tavrel
