#include "platform/accessibility/sim/sim_accessibility.h"

#include <algorithm>

namespace tavrel {

class SimAccessibility::Node final : public AXNode {
 public:
  explicit Node(ProcessID pid) : pid(pid) {}
  const ProcessID pid;
  // Guarded by Shared::mutex.
  std::map<std::string, AXValue, std::less<>> values;
  std::set<std::string, std::less<>> settable;
  std::map<std::string, WriteHandler, std::less<>> writes;
  std::map<std::string, ActionHandler, std::less<>> actions;
  // Weak: a parent holds its children.
  std::weak_ptr<AXNode> parent;
  std::optional<double> timeout;
  bool invalid = false;
};

struct SimAccessibility::Shared {
  mutable std::mutex mutex;
  bool trusted = true;
  std::map<ProcessID, AXElement> applications;
  std::set<ProcessID> hung;
  std::set<ProcessID> failingObservers;
  AXElement focused;
  std::vector<Hit> hits;
  std::vector<std::string> actions;
  std::vector<std::string> writes;
  std::vector<Observer*> observers;
  int observersCreated = 0;
};

class SimAccessibility::Observer final : public AXObserver {
 public:
  Observer(std::weak_ptr<Shared> shared, ProcessID pid, Callback callback)
      : shared_(std::move(shared)), pid_(pid), callback_(std::move(callback)) {}
  ~Observer() override {
    if (auto shared = shared_.lock()) {
      std::lock_guard lock(shared->mutex);
      std::erase(shared->observers, this);
    }
  }

  AXError addNotification(const AXElement& element, std::string_view notification) override {
    auto shared = shared_.lock();
    if (!shared || !element) return AXError::illegalArgument;
    std::lock_guard lock(shared->mutex);
    registered_.emplace_back(element, std::string(notification));
    return AXError::success;
  }
  AXError removeNotification(const AXElement& element, std::string_view notification) override {
    auto shared = shared_.lock();
    if (!shared) return AXError::failure;
    std::lock_guard lock(shared->mutex);
    const auto before = registered_.size();
    std::erase_if(registered_, [&](const auto& entry) { return entry.first == element && entry.second == notification; });
    return registered_.size() < before ? AXError::success : AXError::failure;
  }
  void schedule(Executor& executor) override {
    auto shared = shared_.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    executor_ = executor.weak();
    scheduled_ = true;
  }
  void unschedule() override {
    auto shared = shared_.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    scheduled_ = false;
  }

  // Under Shared::mutex.
  std::size_t registrations() const { return registered_.size(); }
  void deliverIfRegistered(const AXElement& element, const std::string& notification) {
    if (!scheduled_) return;
    const bool wanted = std::ranges::any_of(
        registered_, [&](const auto& entry) { return entry.first == element && entry.second == notification; });
    if (!wanted) return;
    executor_.post([callback = callback_, element, notification] { callback(element, notification); });
  }

 private:
  std::weak_ptr<Shared> shared_;
  ProcessID pid_;
  Callback callback_;
  std::vector<std::pair<AXElement, std::string>> registered_;
  WeakExecutor executor_;
  bool scheduled_ = false;
};

SimAccessibility::SimAccessibility(Executor& effects) : effects_(effects), shared_(std::make_shared<Shared>()) {
  systemWide_ = std::make_shared<Node>(0);
  setValue(systemWide_, "AXRole", std::string("AXSystemWide"));
}

SimAccessibility::~SimAccessibility() = default;

SimAccessibility::Node* SimAccessibility::node(const AXElement& element) const {
  return dynamic_cast<Node*>(element.get());
}

AXElement SimAccessibility::makeElement(ProcessID pid, const std::string& role) {
  auto element = std::make_shared<Node>(pid);
  if (!role.empty()) element->values["AXRole"] = role;
  return element;
}

void SimAccessibility::setApplication(ProcessID pid, const AXElement& element) {
  std::lock_guard lock(shared_->mutex);
  shared_->applications[pid] = element;
}

void SimAccessibility::setValue(const AXElement& element, const std::string& attribute, AXValue value) {
  std::lock_guard lock(shared_->mutex);
  node(element)->values[attribute] = std::move(value);
}

void SimAccessibility::removeValue(const AXElement& element, const std::string& attribute) {
  std::lock_guard lock(shared_->mutex);
  node(element)->values.erase(attribute);
}

void SimAccessibility::setSettable(const AXElement& element, const std::string& attribute, bool settable) {
  std::lock_guard lock(shared_->mutex);
  if (settable) {
    node(element)->settable.insert(attribute);
  } else {
    node(element)->settable.erase(attribute);
  }
}

void SimAccessibility::setWriteHandler(const AXElement& element, const std::string& attribute, WriteHandler handler) {
  std::lock_guard lock(shared_->mutex);
  node(element)->settable.insert(attribute);
  node(element)->writes[attribute] = std::move(handler);
}

void SimAccessibility::setAction(const AXElement& element, const std::string& action, ActionHandler handler) {
  std::lock_guard lock(shared_->mutex);
  node(element)->actions[action] = std::move(handler);
}

void SimAccessibility::addChild(const AXElement& parent, const AXElement& child) {
  std::lock_guard lock(shared_->mutex);
  auto& children = node(parent)->values["AXChildren"];
  if (!std::holds_alternative<std::vector<AXElement>>(children)) children = std::vector<AXElement>{};
  std::get<std::vector<AXElement>>(children).push_back(child);
  node(child)->parent = parent;
}

void SimAccessibility::invalidate(const AXElement& element) {
  std::lock_guard lock(shared_->mutex);
  node(element)->invalid = true;
}

void SimAccessibility::setHung(ProcessID pid, bool hung) {
  std::lock_guard lock(shared_->mutex);
  if (hung) {
    shared_->hung.insert(pid);
  } else {
    shared_->hung.erase(pid);
  }
}

void SimAccessibility::setTrusted(bool trusted) {
  std::lock_guard lock(shared_->mutex);
  shared_->trusted = trusted;
}

void SimAccessibility::setFocusedElement(const AXElement& element) {
  std::lock_guard lock(shared_->mutex);
  shared_->focused = element;
}

void SimAccessibility::placeForHitTest(const AXElement& element, double x, double y, double width, double height) {
  std::lock_guard lock(shared_->mutex);
  shared_->hits.push_back({element, x, y, width, height});
}

void SimAccessibility::failObserversFor(ProcessID pid, bool fail) {
  std::lock_guard lock(shared_->mutex);
  if (fail) {
    shared_->failingObservers.insert(pid);
  } else {
    shared_->failingObservers.erase(pid);
  }
}

void SimAccessibility::post(const AXElement& element, const std::string& notification) {
  std::lock_guard lock(shared_->mutex);
  for (Observer* observer : shared_->observers) observer->deliverIfRegistered(element, notification);
}

void SimAccessibility::after(double seconds, std::function<void()> effect) {
  if (seconds <= 0) {
    effect();
    return;
  }
  effects_.postAfter(seconds, [effect = std::move(effect)] { effect(); });
}

std::optional<double> SimAccessibility::messagingTimeout(const AXElement& element) const {
  std::lock_guard lock(shared_->mutex);
  return node(element)->timeout;
}

std::vector<std::string> SimAccessibility::actionsPerformed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->actions;
}

std::vector<std::string> SimAccessibility::writesPerformed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->writes;
}

int SimAccessibility::observersCreated() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->observersCreated;
}

int SimAccessibility::observersAlive() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(shared_->observers.size());
}

int SimAccessibility::registrations() const {
  std::lock_guard lock(shared_->mutex);
  std::size_t total = 0;
  for (Observer* observer : shared_->observers) total += observer->registrations();
  return static_cast<int>(total);
}

std::optional<AXError> SimAccessibility::refusal(const AXElement& element) const {
  const Node* n = node(element);
  if (!n) return AXError::illegalArgument;
  if (shared_->hung.contains(n->pid)) return AXError::cannotComplete;
  if (n->invalid) return AXError::invalidUIElement;
  return std::nullopt;
}

bool SimAccessibility::isProcessTrusted() {
  std::lock_guard lock(shared_->mutex);
  return shared_->trusted;
}

AXElement SimAccessibility::systemWide() { return systemWide_; }

AXElement SimAccessibility::application(ProcessID pid) {
  {
    std::lock_guard lock(shared_->mutex);
    if (auto found = shared_->applications.find(pid); found != shared_->applications.end()) return found->second;
  }
  // An application nobody described answers nothing but its role.
  return makeElement(pid, "AXApplication");
}

void SimAccessibility::setMessagingTimeout(const AXElement& element, double seconds) {
  std::lock_guard lock(shared_->mutex);
  if (Node* n = node(element)) n->timeout = seconds;
}

std::expected<AXValue, AXError> SimAccessibility::copyAttribute(const AXElement& element, std::string_view attribute) {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refusal(element)) return std::unexpected(*error);
  if (element == systemWide_ && attribute == "AXFocusedUIElement") {
    if (!shared_->focused) return std::unexpected(AXError::noValue);
    return AXValue(shared_->focused);
  }
  const Node* n = node(element);
  if (attribute == "AXParent") {
    if (auto parent = n->parent.lock()) return AXValue(AXElement(parent));
  }
  auto found = n->values.find(attribute);
  if (found == n->values.end()) return std::unexpected(AXError::attributeUnsupported);
  return found->second;
}

std::expected<bool, AXError> SimAccessibility::isAttributeSettable(const AXElement& element,
                                                                   std::string_view attribute) {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refusal(element)) return std::unexpected(*error);
  return node(element)->settable.contains(attribute);
}

AXError SimAccessibility::setAttribute(const AXElement& element, std::string_view attribute, const AXValue& value) {
  WriteHandler handler;
  {
    std::lock_guard lock(shared_->mutex);
    if (auto error = refusal(element)) return *error;
    Node* n = node(element);
    shared_->writes.push_back(std::string(attribute));
    if (!n->settable.contains(attribute)) return AXError::attributeUnsupported;
    if (auto found = n->writes.find(attribute); found != n->writes.end()) {
      handler = found->second;
    } else {
      n->values[std::string(attribute)] = value;
      return AXError::success;
    }
  }
  return handler(value);
}

AXError SimAccessibility::performAction(const AXElement& element, std::string_view action) {
  ActionHandler handler;
  {
    std::lock_guard lock(shared_->mutex);
    if (auto error = refusal(element)) return *error;
    shared_->actions.push_back(std::string(action));
    const Node* n = node(element);
    auto found = n->actions.find(action);
    if (found == n->actions.end()) return AXError::actionUnsupported;
    handler = found->second;
  }
  return handler();
}

std::expected<AXElement, AXError> SimAccessibility::elementAtPosition(const AXElement& root, float x, float y) {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refusal(root)) return std::unexpected(*error);
  for (auto hit = shared_->hits.rbegin(); hit != shared_->hits.rend(); ++hit) {
    if (x >= hit->x && x < hit->x + hit->width && y >= hit->y && y < hit->y + hit->height) {
      if (auto error = refusal(hit->element)) return std::unexpected(*error);
      return hit->element;
    }
  }
  return std::unexpected(AXError::noValue);
}

std::expected<ProcessID, AXError> SimAccessibility::processID(const AXElement& element) {
  std::lock_guard lock(shared_->mutex);
  const Node* n = node(element);
  if (!n || n->invalid) return std::unexpected(AXError::invalidUIElement);
  return n->pid;
}

std::expected<std::shared_ptr<AXObserver>, AXError> SimAccessibility::createObserver(ProcessID pid,
                                                                                     AXObserver::Callback callback) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->failingObservers.contains(pid) || shared_->hung.contains(pid)) {
    return std::unexpected(AXError::cannotComplete);
  }
  auto observer = std::make_shared<Observer>(shared_, pid, std::move(callback));
  shared_->observers.push_back(observer.get());
  ++shared_->observersCreated;
  return observer;
}

}  // namespace tavrel
