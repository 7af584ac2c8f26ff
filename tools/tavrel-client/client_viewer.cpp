#include "tools/tavrel-client/client_viewer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "core/protocol/tavrel_constants.h"

namespace tavrel {

std::shared_ptr<ClientViewer> ClientViewer::make(Executor& events, QueueFactory& decoderQueues, Options options,
                                                 Callbacks callbacks) {
  auto viewer =
      std::shared_ptr<ClientViewer>(new ClientViewer(events, decoderQueues, std::move(options), std::move(callbacks)));
  viewer->setUp();
  return viewer;
}

ClientViewer::ClientViewer(Executor& events, QueueFactory& decoderQueues, Options options, Callbacks callbacks)
    : events_(events),
      options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      sink_(VideoSink::Callbacks{
          .write = [this](ByteView bytes) { return !options_.writeVideo || options_.writeVideo(bytes); },
          .askForKeyFrame = [this](const msg::RequestKeyframe& ask) { askForKeyFrame(ask); },
      }) {
  if (options_.decode) decoder_ = std::make_unique<FrameDecoder>(decoderQueues, events.clock());
}

ClientViewer::~ClientViewer() {
  if (runner_) runner_->cancel();
}

void ClientViewer::setUp() {
  if (!decoder_) return;
  decoder_->setCallbacks({
      .onPicture =
          [probes = options_.probes, report = callbacks_.report, weak = weak_from_this(),
           events = events_.weak()](const FrameDecoder::Picture& picture) {
            if (report) report(describe(picture, probes));
            // A script may wait for a picture of a size (the display it asked for).
            events.post([weak, width = picture.pixels->width(), height = picture.pixels->height()] {
              if (auto self = weak.lock(); self && self->runner_) self->runner_->pictureShown(width, height);
            });
          },
      // The sink asks when it sees a gap; the decoder asks when a frame it was given fails.
      .onNeedKeyFrame =
          [weak = weak_from_this(), events = events_.weak()] {
            events.post([weak] {
              if (auto self = weak.lock()) self->askForKeyFrame(msg::RequestKeyframe{self->sink_.newestKeyFrame()});
            });
          },
  });
}

void ClientViewer::hostOpened() {
  sink_.restartSequence();
  // A still screen gives the host nothing new to send: the first picture comes from a key
  // frame asked for now, not from the next change on the screen.
  askForKeyFrame(msg::RequestKeyframe{sink_.newestKeyFrame()});
}

void ClientViewer::received(const ClientMediaRoute::Received& received) {
  if (received.marker == TavrelConstants::udpBackdropMarker) {
    if (const auto* still = received.message.getIf<msg::BackdropStill>()) backdropStill(*still);
    return;
  }
  if (received.marker != TavrelConstants::udpVideoMarker) return;
  if (const auto* video = received.message.getIf<msg::VideoFrame>()) videoFrame(video->frame, received.frameSequence);
}

void ClientViewer::sendScripted(const TavrelMessage& message) {
  if (callbacks_.report) {
    const double now = events_.clock().monotonicNow();
    char text[48];
    std::snprintf(text, sizeof text, " t=%.6f", now);
    ClientEvent sent{"sent", {{"kind", message.typeName()}, {"t", now}},
                     "sent " + std::string(message.typeName()) + text};
    callbacks_.report(sent);
  }
  if (const auto* add = message.getIf<msg::AddDisplay>(); add && add->request.useAsDisplay) {
    viewWhenAdded_.insert(add->request.requestID);
  }
  if (callbacks_.send) callbacks_.send(message);
}

void ClientViewer::controlMessage(const TavrelMessage& message) {
  if (runner_) runner_->received(message);
  // A display the script added to use as its own is viewed as soon as the host has made it, as
  // a phone does.
  if (const auto* answered = message.getIf<msg::DisplayAnswer>();
      answered && viewWhenAdded_.erase(answered->answer.requestID) > 0 && answered->answer.accepted) {
    sendScripted(msg::SelectDisplay{answered->answer.displayID});
  }
  // A reference to an image this client never got: it asks for the image.
  if (const auto* cursor = message.getIf<msg::CursorShape>()) {
    const MacCursorShape& shape = cursor->shape;
    if (!shape.png.empty()) {
      cursorImages_.insert(shape.id);
    } else if (!cursorImages_.contains(shape.id) && callbacks_.send) {
      callbacks_.send(msg::RequestCursorShape{shape.id});
    }
  }
}

void ClientViewer::backdropStill(const msg::BackdropStill& still) {
  const bool jpeg = still.imageData.size() >= 2 && still.imageData[0] == 0xFF && still.imageData[1] == 0xD8;
  char text[160];
  std::snprintf(text, sizeof text, "backdrop still gen=%u %lldx%lld px display=%gx%g %s bytes=%zu", still.generation,
                static_cast<long long>(still.imagePixelWidth), static_cast<long long>(still.imagePixelHeight),
                still.displayWidthPoints, still.displayHeightPoints, jpeg ? "jpeg" : "heic", still.imageData.size());
  // Saved before it is reported: a reader of the report finds the file whole.
  bool saveFailed = false;
  if (options_.backdropFile && !backdropSaved_) {
    backdropSaved_ = true;
    std::ofstream file(*options_.backdropFile, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(still.imageData.data()), static_cast<std::streamsize>(still.imageData.size()));
    saveFailed = !file;
  }
  report({"backdrop",
          {{"generation", still.generation},
           {"pixelWidth", still.imagePixelWidth},
           {"pixelHeight", still.imagePixelHeight},
           {"displayWidth", still.displayWidthPoints},
           {"displayHeight", still.displayHeightPoints},
           {"format", jpeg ? "jpeg" : "heic"},
           {"bytes", still.imageData.size()}},
          text});
  if (saveFailed) report(ClientEvent::note("backdrop could not be saved to " + *options_.backdropFile));
  // The client shows it now: the host may answer the next ask with "unchanged".
  if (callbacks_.send) callbacks_.send(msg::BackdropApplied{still.generation});
}

void ClientViewer::report(const ClientEvent& event) const {
  if (callbacks_.report) callbacks_.report(event);
}

void ClientViewer::askOnceVideoFlows() {
  if (askedOnceVideoFlows_ || !callbacks_.send) return;
  askedOnceVideoFlows_ = true;
  if (options_.localCursor) callbacks_.send(msg::SetLocalCursor{true});
  if (options_.backdropFile) callbacks_.send(msg::RequestBackdrop{});
}

void ClientViewer::cancel() {
  if (runner_) runner_->cancel();
  outputFailed_ = true;
  const auto& c = sink_.counters();
  if (callbacks_.report && (options_.writeVideo || decoder_)) {
    callbacks_.report({"video",
                       {{"frames", c.framesWritten},
                        {"keyFrames", c.keyFramesWritten},
                        {"bytes", c.bytesWritten},
                        {"dropped", c.framesDropped},
                        {"gaps", c.gaps},
                        {"keyFrameAsks", c.keyFrameAsks}},
                       "video frames=" + std::to_string(c.framesWritten) +
                           " keyFrames=" + std::to_string(c.keyFramesWritten) +
                           " bytes=" + std::to_string(c.bytesWritten) + " dropped=" + std::to_string(c.framesDropped) +
                           " gaps=" + std::to_string(c.gaps) + " keyFrameAsks=" + std::to_string(c.keyFrameAsks)});
  }
}

void ClientViewer::finishPictures(std::chrono::milliseconds atMost) const {
  if (decoder_) decoder_->waitUntilIdle(atMost);
}

void ClientViewer::videoFrame(const VideoFrameData& frame, std::optional<std::uint32_t> sequence) {
  if (outputFailed_) return;
  const auto outcome = sink_.take(frame, sequence, events_.clock().monotonicNow());
  if (outcome == VideoSink::Outcome::outputFailed) {
    outputFailed_ = true;
    if (callbacks_.onVideoOutputFailed) callbacks_.onVideoOutputFailed();
    return;
  }
  if (outcome != VideoSink::Outcome::written) return;
  if (decoder_) decoder_->decode(frame);
  askOnceVideoFlows();
  startInput();
}

void ClientViewer::askForKeyFrame(const msg::RequestKeyframe& ask) {
  if (callbacks_.send) callbacks_.send(ask);
}

void ClientViewer::startInput() {
  if (runner_ || !options_.input) return;
  auto send = [weak = weak_from_this()](const TavrelMessage& message) {
    if (auto self = weak.lock()) self->sendScripted(message);
  };
  runner_ = InputScriptRunner::make(events_, std::move(*options_.input),
                                    {.send = std::move(send),
                                     .onFinished = callbacks_.onInputFinished,
                                     .onStopped = callbacks_.onInputStopped});
  options_.input.reset();
  runner_->start();
}

ClientViewer::Point ClientViewer::Point::inPixels(int width, int height) const {
  if (!percent) return *this;
  const auto along = [](int value, int size) {
    if (size <= 0) return 0;
    return std::min(static_cast<int>(static_cast<long long>(value) * size / 100), size - 1);
  };
  return {along(x, width), along(y, height), false};
}

ClientEvent ClientViewer::describe(const FrameDecoder::Picture& picture, const std::vector<Point>& probes) {
  const PixelBuffer& pixels = *picture.pixels;
  ClientEvent event{"picture",
                    {{"width", pixels.width()},
                     {"height", pixels.height()},
                     {"pts", picture.presentationTime},
                     {"t", picture.decodedAt}},
                    "picture " + std::to_string(pixels.width()) + "x" + std::to_string(pixels.height())};
  char text[80];
  std::snprintf(text, sizeof text, " pts=%.3f t=%.6f", picture.presentationTime, picture.decodedAt);
  event.line += text;
  if (picture.receivedAt > 0) {
    event.fields["rx"] = picture.receivedAt;
    std::snprintf(text, sizeof text, " rx=%.6f", picture.receivedAt);
    event.line += text;
  }
  std::vector<Point> points = probes;
  if (points.empty()) points.push_back({50, 50, true});
  ClientEvent::Json colours = ClientEvent::Json::array();
  for (const Point& given : points) {
    const Point point = given.inPixels(pixels.width(), pixels.height());
    const auto colour = FrameDecoder::colourAt(pixels, point.x, point.y);
    ClientEvent::Json probe = {{"x", point.x}, {"y", point.y}};
    if (colour) {
      std::snprintf(text, sizeof text, " at %d,%d #%02x%02x%02x", point.x, point.y, colour->r, colour->g, colour->b);
      probe["colour"] = std::string(text).substr(std::string(text).find('#'));
    } else {
      std::snprintf(text, sizeof text, " at %d,%d outside", point.x, point.y);
      probe["colour"] = nullptr;
    }
    event.line += text;
    colours.push_back(std::move(probe));
  }
  event.fields["probes"] = std::move(colours);
  return event;
}

}  // namespace tavrel
