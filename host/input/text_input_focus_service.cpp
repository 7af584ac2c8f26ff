#include "host/input/text_input_focus_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

constexpr std::array<std::string_view, 5> kTextRoles{"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField",
                                                     "AXURLField"};
constexpr std::array<std::string_view, 2> kTextSubroles{"AXSearchField", "AXTextField"};
constexpr std::array<std::string_view, 3> kContainerRoles{"AXWebArea", "AXGroup", "AXScrollArea"};
constexpr std::array<std::string_view, 4> kCaretAttributes{"AXSelectedTextRange", "AXInsertionPointLineNumber",
                                                           "AXNumberOfCharacters", "AXSelectedText"};
constexpr std::array<std::string_view, 9> kButtonLikeRoles{
    "AXButton",    "AXCheckBox",   "AXRadioButton",        "AXPopUpButton", "AXMenuButton",
    "AXSlider",    "AXIncrementor", "AXDisclosureTriangle", "AXMenuItem"};
constexpr std::array<std::string_view, 7> kSystemChromeRoles{
    "AXApplicationDockItem", "AXDockItem",  "AXFolderDockItem", "AXDocumentDockItem", "AXMinimizedWindowDockItem",
    "AXMenuBarItem",         "AXMenuExtraItem"};
constexpr std::array<std::string_view, 2> kSystemChromeApps{"com.apple.dock", "com.apple.systemuiserver"};
constexpr std::array<double, 7> kRefreshBurst{0.05, 0.12, 0.25, 0.45, 0.75, 1.2, 2.0};
constexpr std::array<std::string_view, 2> kFocusNotifications{"AXFocusedUIElementChanged", "AXFocusedWindowChanged"};

template <std::size_t N>
bool isOneOf(const std::optional<std::string>& value, const std::array<std::string_view, N>& table) {
  return value && std::ranges::find(table, std::string_view(*value)) != table.end();
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* flagText(const std::optional<bool>& flag) { return !flag ? "?" : *flag ? "1" : "0"; }

TextInputFocusService::Attributes readAttributes(Accessibility& ax, const AXElement& element) {
  return {axString(ax, element, "AXRole"), axString(ax, element, "AXSubrole"), axBool(ax, element, "AXEditable")};
}

}  // namespace

std::shared_ptr<TextInputFocusService> TextInputFocusService::make(Environment environment) {
  return std::shared_ptr<TextInputFocusService>(new TextInputFocusService(std::move(environment)));
}

TextInputFocusService::TextInputFocusService(Environment environment)
    : mainActor_(environment.mainActor),
      worker_(std::make_shared<Worker>(Worker{std::move(environment.workspace), std::move(environment.accessibility)})),
      queue_(environment.queues.makeQueue("quolm.tavrel.textfocus.sample")),
      pollTimer_(environment.mainActor) {}

// The observer must not outlive the service: its deliveries stop here, and what it holds of
// the service is a weak reference.
TextInputFocusService::~TextInputFocusService() {
  pollTimer_.cancel();
  if (observer_) observer_->unschedule();
}

double TextInputFocusService::now() const { return mainActor_.clock().monotonicNow(); }

// ------------------------------------------------------------------ start and stop

void TextInputFocusService::start() {
  requireOn(mainActor_);
  stop();
  if (!worker_->accessibility->isProcessTrusted()) {
    TavrelLogSink::emit("TavrelMac:textFocus AX not trusted — text focus strip disabled");
    return;
  }
  watching_ = true;
  const std::weak_ptr<TextInputFocusService> weak = weak_from_this();
  appActivateObserver_ = worker_->workspace->onActivate(mainActor_, [weak](const RunningApplication&) {
    if (auto self = weak.lock(); self && self->watching_) {
      self->attachToFrontmostApp(true);
      self->scheduleRefreshBurst();
    }
  });
  attachToFrontmostApp(true);
  sampleFocus();
  pollTimer_.schedule(kPollInterval, kPollInterval, [weak] {
    auto self = weak.lock();
    if (!self || !self->watching_) return;
    if (self->now() - self->lastFocusSampleAt_ < kPollInterval) return;
    self->attachToFrontmostApp(false);
    self->sampleFocus();
  });
  TavrelLogSink::emit("TavrelMac:textFocus started");
}

void TextInputFocusService::stop() {
  requireOn(mainActor_);
  ++refreshGeneration_;
  stickyTrueUntil_.reset();
  lastLoggedFocusSummary_.reset();
  wokenAccessibilityPIDs_.clear();
  pollTimer_.cancel();
  lastFocusSampleAt_ = 0;
  appActivateObserver_.reset();
  ++observationGeneration_;
  attachInFlight_ = false;
  attachAgain_ = false;
  detachObserver();
  watching_ = false;
  if (isFocused_) {
    isFocused_ = false;
    if (onTextInputFocusChange) onTextInputFocusChange(false);
  }
}

void TextInputFocusService::publishCurrentState() {
  requireOn(mainActor_);
  if (onTextInputFocusChange) onTextInputFocusChange(isFocused_);
}

void TextInputFocusService::announceCurrent() {
  requireOn(mainActor_);
  if (!watching_) start();
  publishCurrentState();
}

// ------------------------------------------------------------------ attaching the observer

void TextInputFocusService::attachToFrontmostApp(bool force) {
  if (attachInFlight_) {
    if (force) attachAgain_ = true;
    return;
  }
  attachInFlight_ = true;
  const ProcessID skipping = force ? 0 : observedPID_;
  const std::uint64_t generation = observationGeneration_;
  queue_->post([worker = worker_, skipping, woken = wokenAccessibilityPIDs_, weak = weak_from_this(),
                main = mainActor_.weak(), generation] {
    auto result = makeFrontmostObserver(*worker, skipping, woken, weak, main);
    main.post([weak, result = std::move(result), generation]() mutable {
      if (auto self = weak.lock()) self->applyAttachResult(std::move(result), generation);
    });
  });
}

std::optional<TextInputFocusService::FrontmostObserver> TextInputFocusService::makeFrontmostObserver(
    const Worker& worker, ProcessID skipping, const std::set<ProcessID>& woken,
    std::weak_ptr<TextInputFocusService> weak, WeakExecutor mainActor) {
  Accessibility& ax = *worker.accessibility;
  const auto front = worker.workspace->frontmostApplication();
  if (!front || front->pid <= 0 || front->pid == skipping) return std::nullopt;
  const ProcessID pid = front->pid;
  if (!woken.contains(pid)) applyAccessibilityWake(ax, pid, false);
  const AXElement app = ax.application(pid);
  ax.setMessagingTimeout(app, kMessagingTimeout);
  auto observer = ax.createObserver(pid, [weak, mainActor](const AXElement&, const std::string&) {
    mainActor.post([weak] {
      if (auto self = weak.lock(); self && self->watching_) self->sampleFocus();
    });
  });
  if (!observer) return FrontmostObserver{pid, app, nullptr};
  for (const auto notification : kFocusNotifications) (*observer)->addNotification(app, notification);
  return FrontmostObserver{pid, app, std::move(*observer)};
}

void TextInputFocusService::removeNotifications(const std::shared_ptr<AXObserver>& observer,
                                                const AXElement& element) {
  for (const auto notification : kFocusNotifications) observer->removeNotification(element, notification);
}

void TextInputFocusService::applyAttachResult(std::optional<FrontmostObserver> result, std::uint64_t generation) {
  requireOn(mainActor_);
  if (generation != observationGeneration_) {
    // A stop came in between: the observer never serves.
    if (result && result->observer) {
      queue_->post([observer = result->observer, element = result->appElement] {
        removeNotifications(observer, element);
      });
    }
    return;
  }
  attachInFlight_ = false;
  if (result) {
    wokenAccessibilityPIDs_.insert(result->pid);
    detachObserver();
    observedAppElement_ = result->appElement;
    observedPID_ = result->pid;
    if (result->observer) {
      result->observer->schedule(mainActor_);
      observer_ = std::move(result->observer);
    }
  }
  if (attachAgain_) {
    attachAgain_ = false;
    attachToFrontmostApp(true);
  }
}

void TextInputFocusService::detachObserver() {
  if (observer_ && observedAppElement_) {
    observer_->unschedule();
    queue_->post([observer = observer_, element = observedAppElement_] { removeNotifications(observer, element); });
  }
  observer_.reset();
  observedAppElement_.reset();
  observedPID_ = 0;
}

// ------------------------------------------------------------------ focus samples

void TextInputFocusService::sampleFocus() {
  lastFocusSampleAt_ = now();
  queue_->post([worker = worker_, weak = weak_from_this(), main = mainActor_.weak()] {
    auto sample = takeTextEntrySample(*worker);
    main.post([weak, sample = std::move(sample)] {
      if (auto self = weak.lock()) self->applySample(sample);
    });
  });
}

TextInputFocusService::TextEntrySample TextInputFocusService::takeTextEntrySample(const Worker& worker) {
  Accessibility& ax = *worker.accessibility;
  const AXElement systemWide = ax.systemWide();
  ax.setMessagingTimeout(systemWide, kMessagingTimeout);
  AXElement focused = axElement(ax, systemWide, "AXFocusedUIElement");
  if (!focused) {
    const auto front = worker.workspace->frontmostApplication();
    if (front && front->pid > 0) {
      const AXElement app = ax.application(front->pid);
      ax.setMessagingTimeout(app, kMessagingTimeout);
      focused = axElement(ax, app, "AXFocusedUIElement");
    }
  }
  if (!focused) return {false, false, "role=nil"};
  const Attributes attributes = readAttributes(ax, focused);
  const Classification result = classifyTextEntry(ax, focused, attributes);
  const auto description = axString(ax, focused, "AXRoleDescription");
  const std::string summary = "role=" + attributes.role.value_or("?") + " sub=" + attributes.subrole.value_or("-") +
                              " desc=" + description.value_or("-") + " edit=" + flagText(attributes.editable) +
                              " text=" + (result.textLike ? "1" : "0") + " caret=" + (result.caret ? "1" : "0");
  return {result.textLike, result.caret, summary};
}

void TextInputFocusService::applySample(const TextEntrySample& sample) {
  requireOn(mainActor_);
  if (!watching_) return;
  const bool text = sample.axTextLike || sample.caretAPI;
  if (lastLoggedFocusSummary_ != sample.focusSummary) {
    lastLoggedFocusSummary_ = sample.focusSummary;
    TavrelLogSink::emit("TavrelMac:textFocus focused %@ → %@", sample.focusSummary, text ? "true" : "false");
  }
  if (text) {
    publish(true);
  } else if (!(stickyTrueUntil_ && now() < *stickyTrueUntil_)) {
    publish(false);
  }
}

void TextInputFocusService::scheduleRefreshBurst() {
  const std::uint64_t generation = ++refreshGeneration_;
  for (const double delay : kRefreshBurst) {
    mainActor_.postAfter(delay, [weak = weak_from_this(), generation] {
      auto self = weak.lock();
      if (!self || self->refreshGeneration_ != generation) return;
      self->attachToFrontmostApp(false);
      self->sampleFocus();
    });
  }
}

// ------------------------------------------------------------------ the rules

TextInputFocusService::Classification TextInputFocusService::classifyTextEntry(
    Accessibility& ax, const AXElement& start, const std::optional<Attributes>& prefetched) {
  AXElement element = start;
  for (int level = 0; level < kTextDepth && element; ++level) {
    const Attributes attributes = level == 0 && prefetched ? *prefetched : readAttributes(ax, element);
    if (isTextLikeElement(ax, element, level == 0, attributes)) return {true, false};
    if (hasCaretAPI(ax, element)) return {false, true};
    element = axElement(ax, element, "AXParent");
  }
  return {false, false};
}

bool TextInputFocusService::isTextLikeElement(Accessibility& ax, const AXElement& element, bool allowValueProbe,
                                              const Attributes& attributes) {
  if (isOneOf(attributes.role, kTextRoles)) return true;
  if (isOneOf(attributes.role, kContainerRoles)) {
    if (attributes.editable == true) return true;
    const std::string description = lowered(axString(ax, element, "AXRoleDescription").value_or(""));
    for (const char* word : {"text", "edit", "field"}) {
      if (description.find(word) != std::string::npos) return true;
    }
  }
  if (isOneOf(attributes.subrole, kTextSubroles)) return true;
  if (attributes.editable == true) return true;
  if (!allowValueProbe) return false;
  const auto settable = ax.isAttributeSettable(element, "AXValue");
  if (!settable || !*settable) return false;
  const auto value = ax.copyAttribute(element, "AXValue");
  return !value || std::holds_alternative<std::string>(*value);
}

bool TextInputFocusService::hasCaretAPI(Accessibility& ax, const AXElement& element) {
  for (const auto attribute : kCaretAttributes) {
    const auto value = ax.copyAttribute(element, attribute);
    if (value && !std::holds_alternative<std::monostate>(*value)) return true;
  }
  return false;
}

bool TextInputFocusService::isSystemChrome(Accessibility& ax, Workspace& workspace, const AXElement& start) {
  AXElement element = start;
  for (int level = 0; level < kChromeDepth && element; ++level) {
    if (isOneOf(axString(ax, element, "AXRole"), kSystemChromeRoles)) return true;
    element = axElement(ax, element, "AXParent");
  }
  const auto pid = ax.processID(start);
  if (!pid || *pid <= 0) return false;
  const auto app = workspace.application(*pid);
  return app && std::ranges::find(kSystemChromeApps, std::string_view(app->bundleIdentifier)) !=
                    kSystemChromeApps.end();
}

bool TextInputFocusService::isClearlyNonText(Accessibility& ax, const AXElement& element) {
  if (isOneOf(axString(ax, element, "AXRole"), kButtonLikeRoles)) return true;
  const AXElement parent = axElement(ax, element, "AXParent");
  return parent && isOneOf(axString(ax, parent, "AXRole"), kButtonLikeRoles);
}

// ------------------------------------------------------------------ clicks

void TextInputFocusService::noteClick(double x, double y) {
  requireOn(mainActor_);
  // A click while idle would turn the state on with nobody watching.
  if (!watching_) return;
  queue_->post([worker = worker_, weak = weak_from_this(), main = mainActor_.weak(), x, y] {
    auto probe = probeClick(*worker, x, y);
    main.post([weak, probe = std::move(probe)] {
      if (auto self = weak.lock()) self->applyClickProbe(probe);
    });
  });
}

TextInputFocusService::ClickProbe TextInputFocusService::probeClick(const Worker& worker, double x, double y) {
  Accessibility& ax = *worker.accessibility;
  const AXElement systemWide = ax.systemWide();
  ax.setMessagingTimeout(systemWide, kMessagingTimeout);
  const auto hit = ax.elementAtPosition(systemWide, static_cast<float>(x), static_cast<float>(y));
  ClickProbe probe;
  if (!hit || !*hit) {
    const auto front = worker.workspace->frontmostApplication();
    if (front && front->pid > 0) probe.pid = front->pid;
    char text[96];
    std::snprintf(text, sizeof text, "element=nil at (%.1f, %.1f)", x, y);
    probe.summary = text;
    return probe;
  }
  const AXElement element = *hit;
  ax.setMessagingTimeout(element, kMessagingTimeout);
  probe.hadElement = true;
  const Attributes attributes = readAttributes(ax, element);
  const Classification result = classifyTextEntry(ax, element, attributes);
  probe.textLike = result.textLike;
  probe.caret = result.caret;
  if (isSystemChrome(ax, *worker.workspace, element)) {
    probe.isSystemChrome = true;
  } else {
    if (const auto pid = ax.processID(element); pid && *pid > 0) probe.pid = *pid;
    probe.isClearlyNonText = isClearlyNonText(ax, element);
  }
  probe.summary = "role=" + attributes.role.value_or("?") + " subrole=" + attributes.subrole.value_or("-") +
                  " editable=" + flagText(attributes.editable) + " textLike=" + (result.textLike ? "1" : "0") +
                  " caret=" + (result.caret ? "1" : "0");
  return probe;
}

void TextInputFocusService::applyClickProbe(const ClickProbe& probe) {
  requireOn(mainActor_);
  if (!watching_) return;
  TavrelLogSink::emit("TavrelMac:textFocus click AX %@", probe.summary);
  if (probe.hadElement && probe.isSystemChrome) {
    stickyTrueUntil_.reset();
    publish(false);
  } else if (probe.hadElement) {
    if (probe.pid) wakeAccessibility(*probe.pid, true);
    if (!probe.isClearlyNonText) {
      markOptimistic(probe.textLike || probe.caret ? "hit-text" : "hit-content");
    } else {
      stickyTrueUntil_.reset();
      publish(false);
    }
  } else {
    if (probe.pid) wakeAccessibility(*probe.pid, true);
    markOptimistic("hit-nil");
  }
  attachToFrontmostApp(false);
  scheduleRefreshBurst();
}

// ------------------------------------------------------------------ publishing

void TextInputFocusService::publish(bool value) {
  if (!value && stickyTrueUntil_ && now() < *stickyTrueUntil_) return;
  if (!value) stickyTrueUntil_.reset();
  if (value == isFocused_) return;
  isFocused_ = value;
  TavrelLogSink::emit("TavrelMac:textFocus → %@", value ? "true" : "false");
  if (onTextInputFocusChange) onTextInputFocusChange(value);
}

void TextInputFocusService::markOptimistic(const std::string& reason) {
  stickyTrueUntil_ = now() + kOptimisticPeriod;
  TavrelLogSink::emit("TavrelMac:textFocus optimistic → true reason=%@", reason);
  publish(true);
}

// ------------------------------------------------------------------ waking an application

void TextInputFocusService::wakeAccessibility(ProcessID pid, bool force) {
  if (pid < 1) return;
  if (!force && wokenAccessibilityPIDs_.contains(pid)) return;
  wokenAccessibilityPIDs_.insert(pid);
  queue_->post([worker = worker_, pid, force] { applyAccessibilityWake(*worker->accessibility, pid, force); });
}

void TextInputFocusService::applyAccessibilityWake(Accessibility& ax, ProcessID pid, bool force) {
  const AXElement app = ax.application(pid);
  ax.setMessagingTimeout(app, kMessagingTimeout);
  const AXError manual = ax.setAttribute(app, "AXManualAccessibility", AXValue(true));
  const AXError enhanced = ax.setAttribute(app, "AXEnhancedUserInterface", AXValue(true));
  TavrelLogSink::emit("TavrelMac:textFocus wake AX pid=%d manual=%d enhanced=%d force=%d", pid, axErrorCode(manual),
                      axErrorCode(enhanced), force ? 1 : 0);
}

}  // namespace tavrel
