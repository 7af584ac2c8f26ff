#include "platform/cursor/linux/mutter_cursor_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/capture/linux/mutter_cast_session.h"

namespace tavrel {

namespace {

// How long a cast may take to offer its stream, and its stream to flow.
constexpr double kCastWaitSeconds = 5.0;

// Hidden: a blank pixel, the picture X gives out for a hidden pointer.
CursorImage hiddenImage() {
  CursorImage image;
  image.width = 1;
  image.height = 1;
  image.rgba.assign(4, 0);
  return image;
}

CursorImage imageOf(const CastCursorBitmap& bitmap, int hotX, int hotY) {
  if (bitmap.width == 0 || bitmap.height == 0) return hiddenImage();
  CursorImage image;
  image.width = bitmap.width;
  image.height = bitmap.height;
  image.hotX = hotX;
  image.hotY = hotY;
  image.rgba = bitmap.rgba;
  return image;
}

bool sameLook(const CursorImage& a, const CursorImage& b) {
  return a.width == b.width && a.height == b.height && a.hotX == b.hotX && a.hotY == b.hotY &&
         a.pixelScale == b.pixelScale && a.rgba == b.rgba;
}

}  // namespace

std::shared_ptr<MutterCursorSource> MutterCursorSource::open(std::shared_ptr<DisplayRegistry> displays,
                                                             const std::string& busAddress,
                                                             const std::string& pipewireRemote) {
  if (!displays) return nullptr;
  const std::atomic<bool> cancelled{false};
  std::vector<std::string> connectors;
  std::vector<std::unique_ptr<MutterCastSession>> sessions;
  for (const auto& record : displays->displays()) {
    MutterCastSession::Options options;
    options.busAddress = busAddress;
    options.connector = record.name;
    options.cursorMetadata = true;
    options.nodeWaitSeconds = kCastWaitSeconds;
    auto session = MutterCastSession::start(options, cancelled, -1);
    if (!session) {
      // The compositor not answering at all is no source; a monitor it will not cast is left out.
      if (session.error().code == kCaptureInterrupted) return nullptr;
      continue;
    }
    connectors.push_back(record.name);
    sessions.push_back(std::move(*session));
  }
  if (sessions.empty()) return nullptr;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return nullptr;

  std::shared_ptr<MutterCursorSource> source(new MutterCursorSource(std::move(displays), connectors, wakeFd));
  source->sessions_ = std::move(sessions);
  bool anyFlowing = false;
  for (std::size_t cast = 0; cast < source->sessions_.size(); ++cast) {
    // The receivers go first in the destructor, and call nothing back after that.
    MutterCursorSource* self = source.get();
    PipeWireCursorReceiver::Callbacks callbacks{
        .onCursor = [self, cast](const CastCursorState& state) { self->seen(cast, state); },
        .onEnded = [self, cast] { self->castEnded(cast); }};
    auto receiver = PipeWireCursorReceiver::connect(pipewireRemote, source->sessions_[cast]->nodeID(),
                                                    std::move(callbacks), kCastWaitSeconds);
    if (receiver) {
      anyFlowing = true;
      source->receivers_.push_back(std::move(*receiver));
    } else {
      source->castEnded(cast);
    }
  }
  if (!anyFlowing) return nullptr;
  source->watcher_ = std::thread([self = source.get()] { self->watch(); });
  return source;
}

MutterCursorSource::MutterCursorSource(std::shared_ptr<DisplayRegistry> displays, std::vector<std::string> connectors,
                                       int wakeFd)
    : displays_(std::move(displays)), wakeFd_(wakeFd), hiddenLook_(hiddenImage()) {
  for (auto& connector : connectors) sightings_.push_back(Sighting{.connector = std::move(connector)});
}

MutterCursorSource::~MutterCursorSource() {
  relay_.stop();
  receivers_.clear();
  stopping_ = true;
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  // Stops each cast while the compositor is there; closing the connections would too.
  sessions_.clear();
  ::close(wakeFd_);
}

std::optional<CursorImage> MutterCursorSource::currentImage() {
  std::lock_guard lock(mutex_);
  return answered_;
}

std::optional<CursorPoint> MutterCursorSource::position() {
  Sighting sighting;
  {
    std::lock_guard lock(mutex_);
    // A hidden pointer keeps its place, as on X.
    const int latest = latestLocked(false);
    if (latest < 0) return std::nullopt;
    sighting = sightings_[static_cast<std::size_t>(latest)];
  }
  // The monitor's frame as the registry has it now (a layout change moves it); its cast's
  // pixels spread over it.
  for (const auto& record : displays_->displays()) {
    if (record.name != sighting.connector) continue;
    const double xScale = sighting.streamWidth > 0 ? record.frame.width / sighting.streamWidth : 1.0;
    const double yScale = sighting.streamHeight > 0 ? record.frame.height / sighting.streamHeight : 1.0;
    return CursorPoint{record.frame.x + sighting.x * xScale, record.frame.y + sighting.y * yScale};
  }
  return std::nullopt;
}

void MutterCursorSource::startWatching(Executor& executor, std::function<void()> onChange) {
  relay_.start(executor, std::move(onChange));
}

void MutterCursorSource::stopWatching() { relay_.stop(); }

void MutterCursorSource::seen(std::size_t cast, const CastCursorState& state) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    Sighting& sighting = sightings_[cast];
    if (sighting.ended) return;
    sighting.heard = true;
    sighting.inside = state.inside;
    if (state.inside) {
      sighting.order = nextOrder_++;
      sighting.x = state.x;
      sighting.y = state.y;
      sighting.streamWidth = state.streamWidth;
      sighting.streamHeight = state.streamHeight;
    }
    if (state.bitmap) sighting.image = imageOf(*state.bitmap, state.hotX, state.hotY);
    changed = refreshLocked();
  }
  if (changed) relay_.changed();
}

void MutterCursorSource::castEnded(std::size_t cast) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    Sighting& sighting = sightings_[cast];
    if (sighting.ended) return;
    sighting = Sighting{.connector = sighting.connector, .ended = true};
    changed = refreshLocked();
  }
  if (changed) relay_.changed();
}

int MutterCursorSource::latestLocked(bool insideNow) const {
  int latest = -1;
  for (std::size_t i = 0; i < sightings_.size(); ++i) {
    const Sighting& sighting = sightings_[i];
    if (sighting.ended || sighting.order == 0 || (insideNow && !sighting.inside)) continue;
    if (latest < 0 || sighting.order > sightings_[static_cast<std::size_t>(latest)].order) {
      latest = static_cast<int>(i);
    }
  }
  return latest;
}

bool MutterCursorSource::refreshLocked() {
  const int latest = latestLocked(true);
  const std::optional<CursorImage>* look =
      latest < 0 ? nullptr : &sightings_[static_cast<std::size_t>(latest)].image;
  if (latest < 0) {
    // On no monitor: the compositor hides the pointer this way (or it is on its way from one
    // monitor to the next). With no cast left there is nothing to tell.
    bool anyLive = false;
    bool anyHeard = false;
    for (const auto& sighting : sightings_) {
      anyLive = anyLive || !sighting.ended;
      anyHeard = anyHeard || (!sighting.ended && sighting.heard);
    }
    if (!anyLive) {
      if (!answered_) return false;
      answered_.reset();
      return true;
    }
    if (!anyHeard) return false;
    look = &hiddenLook_;
  }
  if (!*look) return false;
  if (answered_ && sameLook(*answered_, **look)) return false;
  answered_ = **look;
  answered_->serial = nextSerial_++;
  return true;
}

void MutterCursorSource::watch() {
  // The casts' bus connections, for their end (the compositor closing them or going away).
  std::vector<bool> live(sessions_.size(), true);
  std::vector<pollfd> fds;
  std::vector<std::size_t> casts;
  while (!stopping_) {
    fds.clear();
    casts.clear();
    int timeout = -1;
    for (std::size_t cast = 0; cast < sessions_.size(); ++cast) {
      if (!live[cast]) continue;
      fds.push_back({sessions_[cast]->fd(), sessions_[cast]->events(), 0});
      casts.push_back(cast);
      const int due = sessions_[cast]->timeoutMs();
      if (due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
    }
    fds.push_back({wakeFd_, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds.back().revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t cast : casts) {
      if (sessions_[cast]->process()) {
        live[cast] = false;
        castEnded(cast);
      }
    }
  }
}

}  // namespace tavrel
