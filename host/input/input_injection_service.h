#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/executor.h"
#include "core/logging/hot_path_counter.h"
#include "core/logging/latency_meter.h"
#include "core/models/geometry.h"
#include "core/models/tavrel_message_enums.h"
#include "core/protocol/typing_pace.h"
#include "host/input/gesture_bag.h"
#include "host/input/injection_pipe.h"
#include "host/input/keyboard_layout_map.h"
#include "host/input/scroll_playout.h"
#include "host/ports/host_client_id.h"
#include "platform/display/display_registry.h"
#include "platform/input/event_poster.h"
#include "platform/input/input_settings.h"
#include "platform/input/pasteboard.h"

namespace tavrel {


struct InputSecondStats {
  int absolute = 0;
  int relative = 0;
  int move = 0;
  LatencyMeter::Window arrivalGaps;
  LatencyMeter::Window queueWait;
  LatencyMeter::Window postDuration;
  LatencyMeter::Window postGaps;
  std::int64_t queueDepthPeak = 0;
  bool operator==(const InputSecondStats&) const = default;
};

// Turns a connected client's input (pointer, relative pointer, keys, typed text, pastes,
// scrolls, magnify and media keys) into events of this machine, posted through the one
// tagged event source of `EventPoster`.
//
// Threads: the "any thread" operations only count, wake or enqueue. Everything that posts runs
// on the injection queue ("quolm.tavrel.input.inject"): the client pipeline hands each pointer,
// scroll, magnify and media-key message over as one work item (`handOffPointer`, `dispatch`);
// keyboard work goes through the bounded keys lane. Pauses inside an injection (a click's
// 60 ms hold, a glide, the gaps of a chord or a stroke) are timers of the `InjectionPipe`, so
// the queue keeps admitting work; the pipe keeps it in order and bounded. Pastes write the
// pasteboard on their own queue ("quolm.tavrel.input.paste"); the keyboard layout is read on
// the layout executor (the main actor).
//
// Per-client state (`GestureBag`) sits behind one lock, taken on the injection queue and by
// the cursor service; no event is posted while it is held.
class InputInjectionService : public std::enable_shared_from_this<InputInjectionService> {
 public:
  struct Dependencies {
    Executor& injectQueue;
    Executor& pasteQueue;
    Executor& layoutExecutor;
    std::shared_ptr<EventPoster> poster;
    std::shared_ptr<InputSettings> settings;
    std::shared_ptr<KeyboardLayoutSource> layout;
    std::shared_ptr<Pasteboard> pasteboard;
    // Where each display lies in the global space.
    std::shared_ptr<const DisplayRegistry> displays;
    // Lights a sleeping display; run on the layout executor at most once per 10 s.
    std::function<void()> wakeDisplay;
  };

  struct InjectedMatch {
    bool matched = false;
    double age = 0;
    bool operator==(const InjectedMatch&) const = default;
  };

  // --- keyboard jobs ---
  enum class PasteKind : std::uint8_t { text, image };
  struct PastePayload {
    PasteKind kind = PasteKind::text;
    std::string text;
    std::vector<std::uint8_t> image;
  };
  // One stroke of typed text: a key with flags, or a Unicode event carrying its text.
  struct TypedStroke {
    std::optional<std::uint16_t> keyCode;
    std::uint64_t flags = 0;
    std::u16string unicode;
    bool operator==(const TypedStroke&) const = default;
  };
  struct TypedSlot {
    HostClientID owner;
    int characterCount = 0;
    std::optional<std::vector<TypedStroke>> strokes;
    bool isCancelled = false;
  };
  struct KeyJob {
    TavrelKey key;
  };
  struct HidKeyJob {
    HostClientID client;
    bool down = false;
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;
  };
  struct PasteJob {
    PastePayload payload;
  };
  struct TypedJob {
    std::shared_ptr<TypedSlot> slot;
  };
  struct CopySelectionJob {
    std::function<void(bool)> completion;
  };
  struct AppWindowsJob {};
  using KeyboardJob = std::variant<KeyJob, HidKeyJob, PasteJob, TypedJob, CopySelectionJob, AppWindowsJob>;

  static constexpr std::size_t keysLaneBound = 512;
  static constexpr std::size_t keysLaneKeyUpBound = 768;
  static constexpr std::size_t maximumTypedBytes = TypingPace::maximumTypedBytes;

  static std::shared_ptr<InputInjectionService> make(Dependencies dependencies);
  ~InputInjectionService();
  InputInjectionService(const InputInjectionService&) = delete;
  InputInjectionService& operator=(const InputInjectionService&) = delete;

  Executor& injectQueue() const { return injectQueue_; }

  // --- any thread ---
  void noteRemoteInput();
  // Counts a pointer message for the per-second figures; returns its arrival time.
  double noteArrival(bool relative, bool move);
  // Hands one pointer message to the injection queue (counted as in flight until it runs).
  void handOffPointer(std::move_only_function<void(InputInjectionService&)> work);
  // Hands any other work to the injection queue.
  void dispatch(std::move_only_function<void(InputInjectionService&)> work);
  // A viewer that may drive is coming: makes the tagged source on the injection queue now
  // rather than at the viewer's first event. A source made by that first event can lose it:
  // a headless GNOME seat gets its pointer and keyboard only with the source, and a window
  // hears nothing the seat's new devices send before it has taken them up.
  void prepareSource();
  InputSecondStats takeSecondStats();
  InjectedMatch wasInjectedRecently(const HostClientID& client, Point point, double within, double tolerance);
  std::uint32_t adoptCursorLocation(Point point, const HostClientID& client);
  std::pair<std::optional<Point>, std::uint32_t> relativeCursor(const HostClientID& client);
  void clearDisplayBoundsCache();
  Point globalPoint(Point local, DisplayID display, std::span<const DisplayID> crossable);
  std::optional<GestureBag> bag(const HostClientID& client) const;
  std::int64_t inFlight() const;

  void pressKey(TavrelKey key, const HostClientID& client);
  void pressHIDKey(std::uint16_t keyCode, bool down, std::uint64_t flags, const HostClientID& client);
  void pasteText(std::string text, std::optional<HostClientID> client);
  void pasteImage(std::vector<std::uint8_t> data, std::optional<HostClientID> client);
  void typeText(std::string text, const HostClientID& client);
  void copySelection(const HostClientID& client, std::function<void(bool)> completion);
  void showAppWindows(const HostClientID& client);
  // Waits (never on the injection queue) until the work queued there so far has run.
  bool drainLanes(double timeout);
  // Set once at start; called on the paste queue after every pasteboard write.
  void setOnPasteboardWritten(std::function<void()> hook);

  // --- injection queue ---
  void injectPointer(const HostClientID& client, PointerPhase phase, DisplayID display,
                     std::vector<DisplayID> crossable, std::uint32_t sequence, std::function<void()> completion,
                     double arrivedAt, double x, double y);
  void injectRelativePointer(const HostClientID& client, std::uint8_t buttons, std::uint8_t clickCount,
                             std::uint32_t sequence, DisplayID display, std::vector<DisplayID> crossable,
                             double arrivedAt, double deltaX, double deltaY, double pressure);
  void clickAtCursor(const HostClientID& client, DisplayID display, std::vector<DisplayID> crossable,
                     PointerPhase phase, std::uint32_t sequence, std::function<void(Point)> completion,
                     double arrivedAt);
  void injectMediaKey(const HostClientID& client, std::uint16_t key, bool isDown, std::uint64_t modifiers);
  void injectScroll(const HostClientID& client, DisplayID display, std::vector<DisplayID> crossable,
                    ScrollGesturePhase phase, ScrollMomentumPhase momentum, bool precise, double arrivedAt,
                    double deltaX, double deltaY, std::uint32_t clientMillis);
  void injectScrollAt(const HostClientID& client, DisplayID display, ScrollGesturePhase phase,
                      ScrollMomentumPhase momentum, bool precise, std::uint32_t clientMillis, double arrivedAt,
                      double deltaX, double deltaY, double x, double y);
  void injectGesture(const HostClientID& client, ScrollGesturePhase phase, DisplayID display,
                     std::vector<DisplayID> crossable, double magnitude);
  void releaseOpenPress(const HostClientID& client);
  void flush(const HostClientID& client);
  void forget(const HostClientID& client);
  std::int64_t nextClickCount(const HostClientID& client, Point point);

  // Keys lane figures (injection queue).
  std::size_t keysLaneDepth() const { return keysLane_.size(); }
  bool hasCurrentKeyboardJob() const { return currentKeyboardJob_.has_value(); }
  bool isRepeatingKey(const HostClientID& client) const { return keyRepeats_.contains(client); }
  const InjectionPipe& pipe() const { return pipe_; }

  // Modifier helpers (pure).
  static std::uint64_t stuckModifierFlags(const GestureBag& bag);
  static std::string modifierNames(std::uint64_t flags);
  // The text's characters (extended grapheme clusters), as UTF-16.
  static std::vector<std::u16string> characters(const std::string& text);
  // Flags every key event of `keyCode` carries (arrows, function keys, keypad, help).
  static std::uint64_t specialFlags(std::uint16_t keyCode);

 private:
  struct QueuedKeyboardJob {
    std::optional<HostClientID> owner;
    KeyboardJob job;
    double enqueuedAt = 0;
  };
  struct DroppedDown {
    HostClientID client;
    std::uint16_t keyCode = 0;
    bool operator<(const DroppedDown& o) const {
      return client == o.client ? keyCode < o.keyCode : client < o.client;
    }
  };
  struct KeyRepeat {
    std::uint16_t keyCode = 0;
    TimerHandle timer;
  };
  struct InjectedLocation {
    Point point;
    double at = 0;
    std::optional<HostClientID> client;
  };
  struct ButtonState {
    std::int64_t eventNumber = 0;
    std::optional<Point> pressedAt;
    bool dragged = false;
  };
  struct PendingMove;

  explicit InputInjectionService(Dependencies dependencies);
  double now() const { return injectQueue_.clock().monotonicNow(); }
  std::weak_ptr<InputInjectionService> weakSelf() { return weak_from_this(); }

  // Core (input_injection_service.cpp).
  bool postEvent(const InputEvent& event);
  void logSourceUnavailableOnce(InputPostError error);
  std::optional<Rect> cachedDisplayBounds(DisplayID display);
  std::uint64_t pointerFlags(const GestureBag& bag);
  std::uint64_t pointerFlags(const HostClientID& client);
  void reportStuckModifiers(const HostClientID& client, const GestureBag& bag, bool isDown, std::uint16_t keyCode);
  void recordInjectedLocation(Point point);
  Point relativeSeed(std::optional<Point> proposed, Rect displayBounds);
  std::pair<Point, DisplayID> resolveRelativeCursor(std::optional<Point> location, DisplayID display,
                                                    std::span<const DisplayID> crossable);
  // Must be called with gestureLock_ held.
  GestureBag& bagLocked(const HostClientID& client);
  // The mouse event of the posting routine, ready to post.
  bool postMouse(MouseEventType type, Point location, std::uint64_t flags, std::int64_t clickState,
                 std::int64_t eventNumber, std::optional<std::int64_t> buttonNumber, std::optional<double> pressure);
  void postMouseMoved(std::uint64_t flags, Point at);
  std::int64_t pressNumber(MouseButton button, Point at);
  // Returns the release's event number and whether the button was dragged.
  std::pair<std::int64_t, bool> releaseNumber(MouseButton button, Point at);
  std::int64_t dragEventNumber(MouseButton button, Point at);
  void noteDrag(MouseButton button, Point at);
  void appendGlide(InjectionSteps& steps, const HostClientID& client, std::uint64_t flags, Point target);
  void postRelease(MouseButton button, std::uint64_t flags, Point at, std::int64_t clickState,
                   std::optional<double> pressure);
  void releaseButtons(const GestureBag& bag, std::uint64_t flags, Point at);
  std::optional<Point> currentCursor();
  void noteQueueSide(double arrivedAt);
  std::uint64_t keptModifierFlags(const GestureBag& bag);

  // Pointer (input_injection_pointer.cpp).
  InjectionSteps pointerSteps(const HostClientID& client, PointerPhase phase, DisplayID display,
                              std::vector<DisplayID> crossable, std::uint32_t sequence, double x, double y,
                              std::function<void()> completion);
  InjectionSteps relativeSteps(const HostClientID& client, std::uint8_t buttons, std::uint8_t clickCount,
                               std::uint32_t sequence, DisplayID display, std::vector<DisplayID> crossable,
                               double deltaX, double deltaY, double pressure);

  // Keys lane (input_injection_keys.cpp).
  void enqueue(KeyboardJob job, std::optional<HostClientID> owner);
  void admit(KeyboardJob job, std::optional<HostClientID> owner, double enqueuedAt);
  void pumpKeysLane();
  void runKeyboardJob(QueuedKeyboardJob job);
  void finishKeyboardJob();
  void postKey(const HostClientID& client, bool down, std::uint16_t keyCode, std::uint64_t flags, bool isRepeat);
  void armKeyRepeat(const HostClientID& client, std::uint16_t keyCode);
  void fireKeyRepeat(const HostClientID& client, std::uint16_t keyCode);
  void cancelKeyRepeat(const HostClientID& client, std::optional<std::uint16_t> keyCode);
  bool isKeyDownAccountedFor(const HostClientID& client, std::uint16_t keyCode) const;
  bool isKeyUpQueued(const HostClientID& client, std::uint16_t keyCode) const;
  void flushKeysLane(const HostClientID& client);
  void pushKeySteps(InjectionSteps steps, bool finishesJob);
  InjectionSteps tapSteps(std::uint16_t keyCode);
  std::optional<InjectionSteps> chordSteps(std::uint16_t modifier, std::uint64_t modifierDownFlags,
                                           std::uint16_t key, std::uint64_t keyFlags);
  static std::string kindWord(const KeyboardJob& job);

  // Typing (input_injection_typing.cpp).
  void buildStrokes(const std::string& text, const std::shared_ptr<TypedSlot>& slot);
  void deliverStrokes(std::vector<TypedStroke> strokes, const std::shared_ptr<TypedSlot>& slot);
  void startTyping(const std::shared_ptr<TypedSlot>& slot);
  void typeStroke(std::size_t index, const std::shared_ptr<TypedSlot>& slot);
  InjectionSteps strokeSteps(const TypedStroke& stroke);

  // Paste (input_injection_paste.cpp).
  void runPasteJob(PastePayload payload, std::optional<HostClientID> owner);
  bool writePasteboard(const PastePayload& payload);
  void postPasteChord(std::optional<HostClientID> client);
  bool isCommandHeld(const HostClientID& client) const;

  // Scroll and magnify (input_injection_scroll.cpp).
  InjectionSteps hardwareScrollSteps(const HostClientID& client, DisplayID display, ScrollGesturePhase phase,
                                     ScrollMomentumPhase momentum, bool precise, std::uint32_t clientMillis,
                                     double arrivedAt, double deltaX, double deltaY, double x, double y);
  void postScrollNow(std::int32_t wheel1, std::int32_t wheel2, Point at, std::uint64_t flags, bool continuous,
                     std::int64_t scrollPhase, std::int64_t momentumPhase);
  void postPlayoutScroll(std::int32_t wheel1, std::int32_t wheel2, std::int64_t scrollPhase,
                         std::int64_t momentumPhase, const HostClientID& client, Point at);
  std::shared_ptr<ScrollPlayout> scrollPlayout(const HostClientID& client);
  void stopScrollPlayout(const HostClientID& client);
  InjectionSteps magnifySteps(const HostClientID& client, ScrollGesturePhase phase, DisplayID display,
                              std::vector<DisplayID> crossable, double magnitude);

  Executor& injectQueue_;
  Executor& pasteQueue_;
  Executor& layoutExecutor_;
  std::shared_ptr<EventPoster> poster_;
  std::shared_ptr<InputSettings> settings_;
  std::shared_ptr<Pasteboard> pasteboard_;
  std::shared_ptr<const DisplayRegistry> displays_;
  std::function<void()> wakeDisplay_;
  KeyboardLayoutMap layoutMap_;

  mutable std::mutex gestureLock_;
  std::unordered_map<HostClientID, GestureBag> gestureBags_;

  std::mutex injectedLock_;
  std::deque<InjectedLocation> injectedLocations_;

  std::mutex boundsLock_;
  std::unordered_map<DisplayID, std::pair<std::optional<Rect>, double>> boundsCache_;

  std::mutex wakeLock_;
  double wakeThrottle_ = -1e9;

  mutable std::mutex countersLock_;
  int absolute_ = 0;
  int relative_ = 0;
  int move_ = 0;
  std::int64_t inFlight_ = 0;
  LatencyMeter arrivalGaps_{50};
  LatencyMeter queueWait_{0};
  LatencyMeter postDuration_{0};
  LatencyMeter postGaps_{50};
  HotPathCounter queueDepth_;

  std::mutex sourceLogLock_;
  bool sourceUnavailableLogged_ = false;

  std::mutex pasteHookLock_;
  std::function<void()> onPasteboardWritten_;

  // Injection queue only.
  std::optional<HostClientID> currentClient_;
  std::map<MouseButton, ButtonState> buttons_;
  std::int64_t mouseEventCounter_ = 0;
  std::int64_t lastMouseEventNumber_ = 0;
  std::int64_t lastClickState_ = 0;
  std::optional<Point> previousMouseLocation_;
  std::unordered_map<HostClientID, std::uint64_t> stuckModifierReports_;
  std::unordered_map<HostClientID, std::shared_ptr<ScrollPlayout>> scrollPlayouts_;
  std::unordered_map<HostClientID, KeyRepeat> keyRepeats_;
  std::unordered_map<HostClientID, std::shared_ptr<std::function<void()>>> keyRepeatTicks_;
  std::deque<QueuedKeyboardJob> keysLane_;
  std::optional<QueuedKeyboardJob> currentKeyboardJob_;
  std::set<DroppedDown> droppedDowns_;
  int droppedWhileFull_ = 0;
  std::string lastJobKind_ = "none";
  bool pumpScheduled_ = false;
  double nextJobNotBefore_ = 0;
  std::unordered_map<HostClientID, std::uint8_t> admittedRelativeButtons_;
  std::shared_ptr<PendingMove> tailMove_;
  std::uint64_t tailMoveKey_ = 0;

  InjectionPipe pipe_;
};

}  // namespace tavrel
