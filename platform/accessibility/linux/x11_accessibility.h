#pragma once

#include <memory>

#include "platform/accessibility/accessibility.h"
#include "platform/accessibility/linux/x11_desktop.h"

namespace tavrel {

// Accessibility of an X session at the level of its top-level windows: an application is the
// windows naming its process, its focused window is the active one, and a window answers its
// frame, its minimized and full-screen states and three buttons (close, minimize, zoom)
// whose presses become window-manager requests. Position, size and full screen are settable.
// Applications answer no menu bar and no focused element (the toolkits' own accessibility
// bus is not read), and no observer can be made: a text focus follows by polling and clicks.
class X11Accessibility final : public Accessibility {
 public:
  explicit X11Accessibility(std::shared_ptr<X11Desktop> desktop);
  ~X11Accessibility() override;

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
  struct Node;
  AXElement windowElement(X11Window window);
  std::optional<X11Window> focusedWindowOf(ProcessID pid);
  std::optional<X11Window> mainWindowOf(ProcessID pid);

  std::shared_ptr<X11Desktop> desktop_;
  AXElement systemWide_;
};

}  // namespace tavrel
