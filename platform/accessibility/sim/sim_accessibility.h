#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility.h"

namespace tavrel {

// An accessibility tree that tests build and change at will. Elements answer what was set on
// them; actions and writes run the handlers a test installs, which may take effect later on
// the effects executor (virtual time), as a real application's do. An application can be
// made unresponsive (every call fails as a timed-out one would) and observers deliver what
// the test posts.
class SimAccessibility final : public Accessibility {
 public:
  using ActionHandler = std::function<AXError()>;
  using WriteHandler = std::function<AXError(const AXValue&)>;

  explicit SimAccessibility(Executor& effects);
  ~SimAccessibility() override;

  // A new element owned by `pid`; its "AXRole" is `role` unless empty.
  AXElement makeElement(ProcessID pid, const std::string& role);
  // application(pid) answers this element from now on.
  void setApplication(ProcessID pid, const AXElement& element);
  void setValue(const AXElement& element, const std::string& attribute, AXValue value);
  void removeValue(const AXElement& element, const std::string& attribute);
  // A settable attribute without a write handler stores what is written, at once.
  void setSettable(const AXElement& element, const std::string& attribute, bool settable);
  void setWriteHandler(const AXElement& element, const std::string& attribute, WriteHandler handler);
  void setAction(const AXElement& element, const std::string& action, ActionHandler handler);
  // Appends `child` to the parent's "AXChildren" and sets its "AXParent".
  void addChild(const AXElement& parent, const AXElement& child);
  // Every later call on the element fails with invalidUIElement (a closed window).
  void invalidate(const AXElement& element);
  // Every call on the elements of `pid` fails with cannotComplete.
  void setHung(ProcessID pid, bool hung);
  void setTrusted(bool trusted);
  // The system-wide element's "AXFocusedUIElement" (null: none).
  void setFocusedElement(const AXElement& element);
  // Hit testing answers the last element placed over the point; none gives noValue.
  void placeForHitTest(const AXElement& element, double x, double y, double width, double height);
  void failObserversFor(ProcessID pid, bool fail);
  // Delivers `notification` to every scheduled observer registered for it on `element`.
  void post(const AXElement& element, const std::string& notification);
  // Runs `effect` on the effects executor after `seconds`.
  void after(double seconds, std::function<void()> effect);

  // What tests read back.
  std::optional<double> messagingTimeout(const AXElement& element) const;
  std::vector<std::string> actionsPerformed() const;
  std::vector<std::string> writesPerformed() const;
  int observersCreated() const;
  // Observers created and not yet destroyed.
  int observersAlive() const;
  // Registrations currently held by live observers.
  int registrations() const;

  // Accessibility
  bool isProcessTrusted() override;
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
  class Node;
  class Observer;
  struct Hit {
    AXElement element;
    double x, y, width, height;
  };
  struct Shared;

  Node* node(const AXElement& element) const;
  // nullopt when the element answers; else the error every call on it gets.
  std::optional<AXError> refusal(const AXElement& element) const;

  Executor& effects_;
  std::shared_ptr<Shared> shared_;
  AXElement systemWide_;
};

}  // namespace tavrel
