#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/capture/screen_capture.h"

namespace tavrel {

class SimScreenCapture;

// A simulated stream: records what was asked of it and delivers what the test scripts.
class SimCaptureStream final : public CaptureStream, public std::enable_shared_from_this<SimCaptureStream> {
 public:
  enum class State : std::uint8_t { made, starting, running, stopped };

  SimCaptureStream(SimScreenCapture& owner, CaptureDisplay display, StreamConfiguration configuration,
                   std::function<void(CaptureError)> onStopWithError);

  std::expected<void, CaptureError> addOutput(std::function<void(CaptureSample)> handler, Executor& queue) override;
  void start(CaptureCompletion done) override;
  void stop(CaptureCompletion done) override;
  void updateConfiguration(StreamConfiguration configuration, CaptureCompletion done) override;
  CaptureDisplay display() const override { return display_; }

  State state() const;
  StreamConfiguration configuration() const;
  // Every configuration sent with updateConfiguration, in order (accepted or not).
  std::vector<StreamConfiguration> updates() const;
  int stopCalls() const;

  // Posts one sample to the output's queue; false when there is no output or it is not running.
  bool deliver(CaptureSample sample);
  // Reports the stream's death through its failure handler (on the caller's thread).
  void fail(CaptureError error);

 private:
  friend class SimScreenCapture;
  SimScreenCapture& owner_;
  const CaptureDisplay display_;
  std::function<void(CaptureError)> onStopWithError_;
  mutable std::mutex mutex_;
  State state_ = State::made;
  StreamConfiguration configuration_;
  std::vector<StreamConfiguration> updates_;
  int stopCalls_ = 0;
  std::function<void(CaptureSample)> output_;
  WeakExecutor outputQueue_;
};

// A deterministic capture backend over a display registry. Answers run on the executor given
// at construction (a ManualScheduler in tests), after the delay each switch names, so virtual
// time decides when they come; an answer switched to "never" is kept and never given.
class SimScreenCapture final : public ScreenCapture {
 public:
  // How one kind of call answers.
  struct Answer {
    double delay = 0;                   // seconds of the answers executor's clock
    bool never = false;                 // the completion is kept and never called
    std::optional<CaptureError> error;  // refuse with this
  };
  enum class Call : std::uint8_t { processContent, fullContent, start, stop, update, screenshot };

  SimScreenCapture(DisplayRegistry& displays, Executor& answers);
  ~SimScreenCapture() override;

  void currentProcessContent(ContentCompletion done) override;
  void fullContent(ContentCompletion done) override;
  std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay& display, StreamConfiguration configuration,
                                            std::function<void(CaptureError)> onStopWithError) override;
  void screenshot(const CaptureDisplay& display, ScreenshotCompletion done) override;
  bool preflightAccess() override;
  void requestAccess(std::function<void(bool)> done) override;
  bool accessibilityTrusted() override;

  // Switches.
  void setAnswer(Call call, Answer answer);
  void setAccess(bool granted, bool afterRequest);
  void setAccessibility(bool trusted);
  // addOutput fails with this while set.
  void setOutputRefusal(std::optional<CaptureError> error);
  // Every stream shows this display's picture instead of its own (none: its own).
  void setWrongPicture(std::optional<DisplayID> shown);
  // The colour of a display's picture, video-range Y, Cb, Cr (default: a colour derived from
  // the display's identifier, so two displays never look alike).
  void setPicture(DisplayID display, std::array<std::uint8_t, 3> ycbcr);
  std::array<std::uint8_t, 3> picture(DisplayID display) const;

  // Delivers a frame to every running stream of `display`: a picture of the stream's output
  // size and layout in the display's colour (or the wrong display's), the status and the
  // dirty rectangles (none: the entry is left out). Answers how many streams got it.
  int produceFrame(DisplayID display, std::optional<std::vector<DisplayRect>> dirtyRects,
                   FrameStatus status = FrameStatus::complete, bool withImage = true);
  // Every stream made so far, oldest first.
  std::vector<std::shared_ptr<SimCaptureStream>> streams() const;
  std::shared_ptr<SimCaptureStream> lastStream() const;
  int requestCount() const;
  // Calls of one kind made so far.
  int calls(Call call) const;
  // Lets go of every answer kept unanswered (their waiters see their completions dropped)
  // and answers everything from now on at once: for ending a test cleanly.
  void dropUnanswered();

 private:
  friend class SimCaptureStream;
  ShareableContent content() const;
  // Runs `answer` on the answers executor as the switch for `call` says; `never` keeps it.
  void answerLater(Call call, std::function<void(std::optional<CaptureError>)> answer);

  DisplayRegistry& displays_;
  Executor& answers_;
  mutable std::mutex mutex_;
  std::map<Call, Answer> answerSwitches_;
  std::map<Call, int> calls_;
  std::vector<std::function<void(std::optional<CaptureError>)>> neverAnswered_;
  bool access_ = true;
  bool accessAfterRequest_ = true;
  bool accessibility_ = true;
  int requests_ = 0;
  std::optional<CaptureError> outputRefusal_;
  std::optional<DisplayID> wrongPicture_;
  std::map<DisplayID, std::array<std::uint8_t, 3>> pictures_;
  std::vector<std::shared_ptr<SimCaptureStream>> streams_;
};

}  // namespace tavrel
