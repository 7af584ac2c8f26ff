#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "core/protocol/tavrel_message.h"
#include "tools/tavrel-client/client_event.h"
#include "tools/tavrel-client/client_media_route.h"
#include "tools/tavrel-client/frame_decoder.h"
#include "tools/tavrel-client/input_script.h"
#include "tools/tavrel-client/input_script_runner.h"
#include "tools/tavrel-client/video_sink.h"

namespace tavrel {

// What the reference client does with a host's screen and a person's input: it writes the
// video the media route delivers as an HEVC stream, decodes it to report what the pictures
// show, and plays an input script once the video flows (the host takes input only for a
// display it is streaming).
//
// Everything but the decoder's reports runs on the executor given to make(), the media
// route's executor.
class ClientViewer : public std::enable_shared_from_this<ClientViewer> {
 public:
  // A place in a picture: in pixels, or in percent of its width and height (the point at
  // 100 % is the last column or row).
  struct Point {
    int x = 0;
    int y = 0;
    bool percent = false;
    bool operator==(const Point&) const = default;
    Point inPixels(int width, int height) const;
  };

  struct Options {
    // Takes the stream's bytes; none writes no stream. False ends the writing.
    std::function<bool(ByteView)> writeVideo;
    // Decode every frame written and report each picture with the colours at these points
    // (the picture's centre when none is given).
    bool decode = false;
    std::vector<Point> probes;
    std::optional<InputScript> input;
    // Once video flows: ask to draw the pointer here, and report what the host sends of it.
    bool localCursor = false;
    // Once video flows: ask for a backdrop still and save the first one that comes here.
    std::optional<std::string> backdropFile;
  };

  struct Callbacks {
    // Sends one message to the host on the control connection.
    std::function<void(const TavrelMessage&)> send;
    // An event for people and scripts: a picture, "picture 1920x1080 pts=1.250 t=5123.456789
    // rx=5123.441234 at 10,20 #ff0000" (t: when it was decoded, rx: when its frame had come
    // whole, monotonic seconds), a scripted message sent, a still. From the decoder's threads too.
    std::function<void(const ClientEvent&)> report;
    std::function<void()> onVideoOutputFailed;
    std::function<void()> onInputFinished;
    // The script ended before its last line: the line and why.
    std::function<void(int line, const std::string& reason)> onInputStopped;
  };

  static std::shared_ptr<ClientViewer> make(Executor& events, QueueFactory& decoderQueues, Options options,
                                            Callbacks callbacks);
  ~ClientViewer();
  ClientViewer(const ClientViewer&) = delete;
  ClientViewer& operator=(const ClientViewer&) = delete;

  // The host's media route opened (again): its frame sequence starts over, and a key frame
  // is asked for so that a still screen shows at once.
  void hostOpened();
  // One message the media route delivered.
  void received(const ClientMediaRoute::Received& received);
  // One message of the control connection: what the script awaits, the pointer's shapes whose
  // images are missing, the answers to displays the script asked to view.
  void controlMessage(const TavrelMessage& message);
  // A backdrop still, whichever way it came: reported, saved when asked for, confirmed.
  void backdropStill(const msg::BackdropStill& still);
  // One frame that came another way (a peer-to-peer stream); without a sequence number no
  // gap can be seen.
  void videoFrame(const VideoFrameData& frame, std::optional<std::uint32_t> sequence);
  void cancel();
  // Waits (real time, at most `atMost`) until the frames already given to the decoder have
  // their pictures reported: a short run on a still screen may receive only the one key frame
  // it asked for, just before it ends. Called off the viewer's queue, before cancel().
  void finishPictures(std::chrono::milliseconds atMost) const;

  const VideoSink::Counters& videoCounters() const { return sink_.counters(); }
  // Null without decoding.
  const FrameDecoder* decoder() const { return decoder_.get(); }
  bool inputStarted() const { return runner_ != nullptr; }

  // The event reported for a decoded picture.
  static ClientEvent describe(const FrameDecoder::Picture& picture, const std::vector<Point>& probes);

 private:
  ClientViewer(Executor& events, QueueFactory& decoderQueues, Options options, Callbacks callbacks);
  void setUp();
  void askForKeyFrame(const msg::RequestKeyframe& ask);
  void startInput();
  // A message of the script, reported with its time so that a measurement outside can tell
  // how long the host took to answer it (the pictures carry their decode times on the same
  // clock).
  void sendScripted(const TavrelMessage& message);
  // The asks made once the video flows: the pointer drawn here, a backdrop still.
  void askOnceVideoFlows();
  void report(const ClientEvent& event) const;

  Executor& events_;
  Options options_;
  Callbacks callbacks_;
  VideoSink sink_;
  bool outputFailed_ = false;
  std::unique_ptr<FrameDecoder> decoder_;
  std::shared_ptr<InputScriptRunner> runner_;
  bool askedOnceVideoFlows_ = false;
  bool backdropSaved_ = false;
  // The pointer shapes whose image came.
  std::set<std::uint64_t> cursorImages_;
  // The script's requests for a display to use as its own, not yet answered.
  std::set<std::uint32_t> viewWhenAdded_;
};

}  // namespace tavrel
