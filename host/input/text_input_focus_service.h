#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/executor.h"
#include "base/timer.h"
#include "host/ports/input_services.h"
#include "platform/accessibility/accessibility.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

// Decides whether the element with keyboard focus is a place to type text, and publishes
// that one Boolean whenever it changes. Three sources feed it: an accessibility observer on
// the frontmost application, a poll when nothing else sampled for a while, and the clicks
// clients inject, which are hit-tested and may turn the state on at once ("optimistic")
// before a focus sample confirms or withdraws it.
//
// All state lives on the main actor; every accessibility query runs on one serial sampling
// queue. Everything handed to the queue and the observer holds the service weakly, and the
// service detaches its observer when it goes.
class TextInputFocusService final : public TextInputFocusServicePort,
                                    public std::enable_shared_from_this<TextInputFocusService> {
 public:
  struct Environment {
    Executor& mainActor;
    QueueFactory& queues;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Accessibility> accessibility;
  };

  static constexpr double kPollInterval = 0.35;
  static constexpr double kOptimisticPeriod = 2.5;
  static constexpr double kMessagingTimeout = 0.25;
  static constexpr int kTextDepth = 6;
  static constexpr int kChromeDepth = 8;

  // The attributes of an element read once and handed to the ancestor walk.
  struct Attributes {
    std::optional<std::string> role;
    std::optional<std::string> subrole;
    std::optional<bool> editable;
  };
  struct Classification {
    bool textLike = false;
    bool caret = false;
    bool operator==(const Classification&) const = default;
  };

  static std::shared_ptr<TextInputFocusService> make(Environment environment);
  ~TextInputFocusService() override;

  // Main actor. start() restarts from a clean state; stop() ends watching and publishes false
  // when the state was true.
  void start();
  void stop() override;
  void publishCurrentState();
  // Where a client's injected click landed, in the global space. Ignored while idle.
  void noteClick(double x, double y);
  bool isFocused() const override { return isFocused_; }
  bool isWatching() const { return watching_; }
  // The session announces the state to each client it admits; the first announcement begins
  // watching.
  void announceCurrent() override;

  // The rules, on the sampling queue (any thread).
  static Classification classifyTextEntry(Accessibility& ax, const AXElement& element,
                                          const std::optional<Attributes>& prefetched);
  static bool isTextLikeElement(Accessibility& ax, const AXElement& element, bool allowValueProbe,
                                const Attributes& attributes);
  static bool hasCaretAPI(Accessibility& ax, const AXElement& element);
  static bool isSystemChrome(Accessibility& ax, Workspace& workspace, const AXElement& element);
  static bool isClearlyNonText(Accessibility& ax, const AXElement& element);

 private:
  struct TextEntrySample {
    bool axTextLike = false;
    bool caretAPI = false;
    std::string focusSummary;
  };
  struct ClickProbe {
    bool hadElement = false;
    std::optional<ProcessID> pid;
    bool isSystemChrome = false;
    bool isClearlyNonText = false;
    bool textLike = false;
    bool caret = false;
    std::string summary;
  };
  struct FrontmostObserver {
    ProcessID pid = 0;
    AXElement appElement;
    std::shared_ptr<AXObserver> observer;
  };
  // What the sampling queue needs; shared so that queued work never touches the service.
  struct Worker {
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Accessibility> accessibility;
  };

  explicit TextInputFocusService(Environment environment);
  double now() const;

  void attachToFrontmostApp(bool force);
  void sampleFocus();
  void scheduleRefreshBurst();
  void publish(bool value);
  void markOptimistic(const std::string& reason);
  void wakeAccessibility(ProcessID pid, bool force);
  void detachObserver();
  void applyAttachResult(std::optional<FrontmostObserver> result, std::uint64_t generation);
  void applySample(const TextEntrySample& sample);
  void applyClickProbe(const ClickProbe& probe);

  static std::optional<FrontmostObserver> makeFrontmostObserver(const Worker& worker, ProcessID skipping,
                                                                const std::set<ProcessID>& woken,
                                                                std::weak_ptr<TextInputFocusService> weak,
                                                                WeakExecutor mainActor);
  static TextEntrySample takeTextEntrySample(const Worker& worker);
  static ClickProbe probeClick(const Worker& worker, double x, double y);
  static void applyAccessibilityWake(Accessibility& ax, ProcessID pid, bool force);
  static void removeNotifications(const std::shared_ptr<AXObserver>& observer, const AXElement& element);

  Executor& mainActor_;
  std::shared_ptr<Worker> worker_;
  std::unique_ptr<SerialExecutor> queue_;

  bool watching_ = false;
  bool isFocused_ = false;
  std::shared_ptr<AXObserver> observer_;
  AXElement observedAppElement_;
  ProcessID observedPID_ = 0;
  bool attachInFlight_ = false;
  bool attachAgain_ = false;
  std::uint64_t observationGeneration_ = 0;
  RepeatingTimer pollTimer_;
  WorkspaceSubscription appActivateObserver_;
  double lastFocusSampleAt_ = 0;
  std::uint64_t refreshGeneration_ = 0;
  std::optional<double> stickyTrueUntil_;
  std::optional<std::string> lastLoggedFocusSummary_;
  std::set<ProcessID> wokenAccessibilityPIDs_;
};

}  // namespace tavrel
