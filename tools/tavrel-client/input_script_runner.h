#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "core/protocol/tavrel_message.h"
#include "tools/tavrel-client/input_script.h"

namespace tavrel {

// Plays an input script at the host's pace: the messages of each step are handed to `send` in
// order; a wait step pauses on the executor's clock; an await step holds the later lines until
// the host sends the awaited kind or the viewer decodes a picture of the awaited size (or ends the script when it does not within its time). Text
// holds the later lines until the host can have typed it: the host types paced strokes and
// takes pointer input between them, so a click sent at once would land in the middle of the
// text. Everything runs on the executor given to make(); the runner stops when it is cancelled
// or dropped.
class InputScriptRunner : public std::enable_shared_from_this<InputScriptRunner> {
 public:
  struct Callbacks {
    std::function<void(const TavrelMessage&)> send;
    std::function<void()> onFinished;
    // The script ended early at this line, for this reason ("no hostContextMenu came within 30 s").
    std::function<void(int line, const std::string& reason)> onStopped;
  };

  // What typed text is given beyond its strokes: the host builds the strokes for its keyboard
  // layout before the first, and its keys lane may still be busy.
  static constexpr double typingAllowanceSeconds = 0.25;

  static std::shared_ptr<InputScriptRunner> make(Executor& executor, InputScript script, Callbacks callbacks);
  ~InputScriptRunner();
  InputScriptRunner(const InputScriptRunner&) = delete;
  InputScriptRunner& operator=(const InputScriptRunner&) = delete;

  // Starts playing (once); any thread.
  void start();
  // Stops before the next step; any thread.
  void cancel();
  // A message the host sent; executor only.
  void received(const TavrelMessage& message);
  // A picture the viewer decoded, by its size in pixels; executor only.
  void pictureShown(int width, int height);

  // Executor only.
  bool isFinished() const { return next_ >= script_.steps.size(); }
  std::size_t stepsDone() const { return next_; }

 private:
  InputScriptRunner(Executor& executor, InputScript script, Callbacks callbacks);
  void runSteps();
  // False when the step cannot be sent and the script stopped.
  bool sendStep(const InputScript::Step& step);
  void pauseFor(double seconds);
  void stop(int line, const std::string& reason);
  // What the step awaited came: the later lines go from the executor.
  void awaitMet();
  // The count at which what `step` awaits last came, or 0.
  std::uint64_t lastCame(const InputScript::Step& step) const;

  Executor& executor_;
  const InputScript script_;
  Callbacks callbacks_;
  std::size_t next_ = 0;
  bool started_ = false;
  bool cancelled_ = false;
  TimerHandle pause_;
  // Messages received so far, the count at which each kind last came, and the count when the
  // last messages were sent: an await is met by a message that came after that.
  std::uint64_t receivedCount_ = 0;
  std::map<TavrelMessageType, std::uint64_t> lastReceived_;
  // The count at which a picture of each size was last decoded (pictures count with messages).
  std::map<InputScript::Step::PictureSize, std::uint64_t> lastPicture_;
  std::uint64_t sentAt_ = 0;
  bool awaiting_ = false;
  // When the host can have typed the text sent last (monotonic seconds).
  double typedBy_ = 0;
  std::optional<std::uint32_t> latestContextMenu_;
};

}  // namespace tavrel
