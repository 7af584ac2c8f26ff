#include "platform/accessibility/sim/sim_windows.h"

namespace tavrel {

namespace {

AXElement addButton(SimAccessibility& ax, const AXElement& window, ProcessID pid, const SimWindowOptions& options,
                    const std::string& attribute, const std::string& action, std::function<void()> effect) {
  auto button = ax.makeElement(pid, "AXButton");
  ax.setValue(button, "AXEnabled", options.buttonsEnabled);
  ax.setValue(window, attribute, button);
  ax.setAction(button, action, [&ax, options, effect = std::move(effect)] {
    if (options.responds) ax.after(options.effectDelay, effect);
    return options.actionResult;
  });
  return button;
}

}  // namespace

SimWindow addSimWindow(SimAccessibility& ax, const AXElement& app, ProcessID pid, const SimWindowOptions& options) {
  SimWindow handles;
  auto window = ax.makeElement(pid, "AXWindow");
  handles.window = window;
  ax.setValue(window, "AXPosition", options.position);
  ax.setValue(window, "AXSize", options.size);
  ax.setValue(window, "AXMinimized", false);
  ax.setValue(window, "AXFullScreen", false);
  ax.addChild(app, window);
  ax.setValue(app, "AXFocusedWindow", window);
  ax.setValue(app, "AXMainWindow", window);

  // Weak: the window's own handlers must not keep it alive.
  std::weak_ptr<AXNode> weak = window;
  auto write = [&ax, weak, options](const std::string& attribute) {
    return [&ax, weak, options, attribute](const AXValue& value) {
      if (options.responds) {
        ax.after(options.effectDelay, [&ax, weak, attribute, value] {
          if (auto w = weak.lock()) ax.setValue(w, attribute, value);
        });
      }
      return options.actionResult;
    };
  };
  if (options.positionSettable) ax.setWriteHandler(window, "AXPosition", write("AXPosition"));
  ax.setWriteHandler(window, "AXSize", write("AXSize"));
  if (options.fullScreenSettable) ax.setWriteHandler(window, "AXFullScreen", write("AXFullScreen"));

  if (!options.hasButtons) return handles;
  handles.minimizeButton = addButton(ax, window, pid, options, "AXMinimizeButton", "AXPress", [&ax, weak] {
    if (auto w = weak.lock()) ax.setValue(w, "AXMinimized", true);
  });
  handles.closeButton =
      addButton(ax, window, pid, options, "AXCloseButton", "AXPress", [&ax, weak, weakApp = std::weak_ptr<AXNode>(app)] {
        auto w = weak.lock();
        if (!w) return;
        ax.invalidate(w);
        // The application no longer names a closed window.
        if (auto a = weakApp.lock()) {
          for (const char* attribute : {"AXFocusedWindow", "AXMainWindow"}) {
            if (axElement(ax, a, attribute) == w) ax.removeValue(a, attribute);
          }
        }
      });
  handles.zoomButton = addButton(ax, window, pid, options, "AXZoomButton", "AXZoomWindow", [&ax, weak, options] {
    if (auto w = weak.lock()) {
      ax.setValue(w, "AXPosition", options.zoomedPosition);
      ax.setValue(w, "AXSize", options.zoomedSize);
    }
  });
  return handles;
}

AXElement addSimWindowMenuItem(SimAccessibility& ax, const AXElement& app, ProcessID pid, const std::string& identifier,
                               bool enabled, AXError pressResult) {
  AXElement menu = axElement(ax, app, "AXMenuBar");
  if (!menu) {
    auto bar = ax.makeElement(pid, "AXMenuBar");
    ax.setValue(app, "AXMenuBar", bar);
    auto barItem = ax.makeElement(pid, "AXMenuBarItem");
    ax.setValue(barItem, "AXTitle", std::string("Window"));
    ax.addChild(bar, barItem);
    menu = ax.makeElement(pid, "AXMenu");
    ax.addChild(barItem, menu);
  } else {
    menu = axChildren(ax, axChildren(ax, menu, "AXChildren").back(), "AXChildren").front();
  }
  auto item = ax.makeElement(pid, "AXMenuItem");
  ax.setValue(item, "AXIdentifier", identifier);
  ax.setValue(item, "AXEnabled", enabled);
  ax.setAction(item, "AXPress", [pressResult] { return pressResult; });
  ax.addChild(menu, item);
  return item;
}

}  // namespace tavrel
