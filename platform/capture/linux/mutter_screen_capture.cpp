#include "platform/capture/linux/mutter_screen_capture.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/capture/linux/pipewire_screen_receiver.h"
#include "platform/capture/linux/screen_frame_shaper.h"
#include "platform/dbus/bus_connection.h"
#include "platform/screencast/mutter_cast_session.h"

namespace tavrel {

namespace {

// How long a screenshot waits for the compositor's first picture.
constexpr double kMutterScreenshotSeconds = 5.0;

// Whether the compositor's service `name` answers a ping at `path` on the bus.
bool mutterServiceAnswers(const std::string& busAddress, const char* name, const char* path) {
  sd_bus* bus = openBus(BusKind::session, busAddress);
  if (!bus) return false;
  sd_bus_message* reply = nullptr;
  const bool ok = sd_bus_call_method(bus, name, path, "org.freedesktop.DBus.Peer", "Ping", nullptr, &reply, "") >= 0;
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return ok;
}

bool mutterScreenCastAnswers(const std::string& busAddress) {
  return mutterServiceAnswers(busAddress, "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast");
}

// One picture of the whole monitor: a session of its own, its first picture.
std::expected<std::shared_ptr<PixelBuffer>, CaptureError> takeMutterScreenshot(const MutterCastPlace& place,
                                                                               const std::string& connector,
                                                                               const CaptureDisplay& display) {
  if (connector.empty()) {
    return std::unexpected(
        captureStreamError(kCaptureNoDisplay, "The display is not one of the compositor's monitors."));
  }
  MutterCastSession::Options options;
  options.busAddress = place.busAddress;
  options.connector = connector;
  auto session = MutterCastSession::start(options);
  if (!session) return std::unexpected(captureErrorOf(session.error()));

  StreamConfiguration configuration;
  configuration.width = std::max(2, display.width & ~1);
  configuration.height = std::max(2, display.height & ~1);
  configuration.pixelFormat = PixelFormat::nv12;
  ScreenFrameShaper shaper;
  std::mutex mutex;
  std::condition_variable arrived;
  std::shared_ptr<PixelBuffer> picture;
  std::optional<CaptureError> failure;
  const auto keep = [&](const ReceivedScreenFrame& frame) {
    configuration.width = std::max(2, frame.width & ~1);
    configuration.height = std::max(2, frame.height & ~1);
    auto shaped = shaper.shape(frame, display, configuration);
    std::lock_guard lock(mutex);
    if (!picture) picture = std::move(shaped);
    arrived.notify_all();
  };
  PipeWireScreenReceiver::Callbacks callbacks;
  callbacks.onFrame = keep;
  callbacks.onEnded = [&](CaptureError error) {
    std::lock_guard lock(mutex);
    failure = std::move(error);
    arrived.notify_all();
  };
  auto receiver = PipeWireScreenReceiver::connect(place.pipewireRemote, (*session)->nodeID(), std::move(callbacks));
  if (!receiver) return std::unexpected(receiver.error());
  (*receiver)->withLatest(keep);
  std::unique_lock lock(mutex);
  arrived.wait_for(lock, std::chrono::duration<double>(kMutterScreenshotSeconds), [&] { return picture || failure; });
  lock.unlock();
  // Done with the compositor before answering: the answer may end its life.
  receiver->reset();
  session->reset();
  if (picture) return picture;
  if (failure) return std::unexpected(*failure);
  return std::unexpected(captureStreamError(kCaptureFailedToStart, "The compositor sent no picture in time."));
}

}  // namespace

std::unique_ptr<MutterScreenCapture> MutterScreenCapture::open(DisplayRegistry& displays, const std::string& busAddress,
                                                               const std::string& pipewireRemote) {
  if (!mutterScreenCastAnswers(busAddress)) return nullptr;
  return std::unique_ptr<MutterScreenCapture>(new MutterScreenCapture(displays, {busAddress, pipewireRemote}));
}

ShareableContent MutterScreenCapture::content() const {
  ShareableContent content;
  for (const auto& d : displays_.displays()) {
    if (!d.active || d.mirrors != kNoDisplay) continue;
    content.displays.push_back({d.id, d.frame, d.modePixels.width, d.modePixels.height, d.scale});
  }
  return content;
}

std::string MutterScreenCapture::connectorOf(DisplayID id) const {
  const auto record = displays_.display(id);
  return record ? record->name : std::string();
}

void MutterScreenCapture::currentProcessContent(ContentCompletion done) { fullContent(std::move(done)); }

void MutterScreenCapture::fullContent(ContentCompletion done) { done(content()); }

std::shared_ptr<CaptureStream> MutterScreenCapture::makeStream(const CaptureDisplay& display,
                                                               StreamConfiguration configuration,
                                                               std::function<void(CaptureError)> onStopWithError) {
  return std::make_shared<MutterCaptureStream>(place_, connectorOf(display.displayID), display,
                                               std::move(configuration), std::move(onStopWithError));
}

void MutterScreenCapture::screenshot(const CaptureDisplay& display, ScreenshotCompletion done) {
  std::thread([place = place_, connector = connectorOf(display.displayID), display, done = std::move(done)] {
    done(takeMutterScreenshot(place, connector, display));
  }).detach();
}

bool MutterScreenCapture::preflightAccess() { return mutterScreenCastAnswers(place_.busAddress); }

void MutterScreenCapture::requestAccess(std::function<void(bool)> done) { done(preflightAccess()); }

bool MutterScreenCapture::accessibilityTrusted() {
  return mutterServiceAnswers(place_.busAddress, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop");
}

}  // namespace tavrel
