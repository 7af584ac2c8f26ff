#include "platform/cursor/linux/mutter_cursor_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/screencast/mutter_cast_session.h"

namespace tavrel {

namespace {

// How long a cast may take to offer its stream, and its stream to flow.
constexpr double kCastWaitSeconds = 5.0;
// How often the registry is looked at for monitors that came or went.
constexpr auto kDisplayCheckInterval = std::chrono::seconds(1);
// Casts made again per monitor whose pointer picture was lost.
constexpr int kMaxRecasts = 3;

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
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return nullptr;
  std::shared_ptr<MutterCursorSource> source(
      new MutterCursorSource(std::move(displays), busAddress, pipewireRemote, wakeFd));
  source->connectors_ = connectorsOf(*source->displays_);
  bool anyLive = false;
  for (const auto& connector : source->connectors_) {
    const auto added = source->addCast(connector);
    // The compositor not answering at all is no source; a monitor it will not cast is left out.
    if (added == CastStart::absent) return nullptr;
    anyLive = anyLive || added == CastStart::live;
  }
  if (!anyLive) return nullptr;
  source->watcher_ = std::thread([self = source.get()] { self->watch(); });
  return source;
}

MutterCursorSource::MutterCursorSource(std::shared_ptr<DisplayRegistry> displays, std::string busAddress,
                                       std::string pipewireRemote, int wakeFd)
    : displays_(std::move(displays)),
      busAddress_(std::move(busAddress)),
      pipewireRemote_(std::move(pipewireRemote)),
      wakeFd_(wakeFd),
      hiddenLook_(hiddenImage()) {}

MutterCursorSource::~MutterCursorSource() {
  relay_.stop();
  stopping_ = true;
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  // Each cast's receiver goes before its session (which stops the cast while the compositor
  // is there); a receiver calls nothing back once gone.
  casts_.clear();
  ::close(wakeFd_);
}

std::vector<std::string> MutterCursorSource::connectorsOf(const DisplayRegistry& displays) {
  std::vector<std::string> connectors;
  for (const auto& record : displays.displays()) connectors.push_back(record.name);
  return connectors;
}

MutterCursorSource::CastStart MutterCursorSource::addCast(const std::string& connector, const Sighting* carried) {
  MutterCastSession::Options options;
  options.busAddress = busAddress_;
  options.connector = connector;
  options.cursor = MutterCastSession::CursorMode::metadata;
  options.nodeWaitSeconds = kCastWaitSeconds;
  auto session = MutterCastSession::start(options, &stopping_, wakeFd_);
  if (!session) {
    const auto kind = session.error().kind;
    return kind == CastFailure::Kind::absent || kind == CastFailure::Kind::ended ? CastStart::absent
                                                                                 : CastStart::refused;
  }

  // Its sighting first: the receiver may call back before connect() returns.
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = sightings_.size();
    Sighting fresh{.connector = connector};
    if (carried) {
      // The pointer stays where the old cast saw it: without this it would seem to leave the
      // monitor (hidden, or back on the last one) until the new cast's first buffer.
      fresh = *carried;
      fresh.ended = false;
      fresh.pictureLost = false;
    }
    sightings_.push_back(std::move(fresh));
  }
  PipeWireCursorReceiver::Callbacks callbacks{
      .onCursor = [this, index](const CastCursorState& state) { seen(index, state); },
      .onEnded = [this, index] { castEnded(index); }};
  auto receiver =
      PipeWireCursorReceiver::connect(pipewireRemote_, (*session)->nodeID(), std::move(callbacks), kCastWaitSeconds);
  Cast cast{.connector = connector, .session = std::move(*session)};
  if (receiver) {
    cast.receiver = std::move(*receiver);
    cast.live = true;
  } else {
    castEnded(index);
  }
  const bool live = cast.live;
  casts_.push_back(std::move(cast));
  return live ? CastStart::live : CastStart::refused;
}

void MutterCursorSource::followDisplays() {
  auto connectors = connectorsOf(*displays_);
  if (connectors == connectors_) return;
  connectors_ = connectors;
  for (std::size_t index = 0; index < casts_.size(); ++index) {
    Cast& cast = casts_[index];
    if (!cast.live || std::ranges::find(connectors, cast.connector) != connectors.end()) continue;
    endCast(index);
  }
  for (const auto& connector : connectors) {
    if (stopping_) return;
    const bool cast = std::ranges::any_of(casts_, [&](const Cast& c) { return c.live && c.connector == connector; });
    if (!cast) addCast(connector);
  }
}

void MutterCursorSource::endCast(std::size_t index, bool tell) {
  casts_[index].live = false;
  casts_[index].receiver.reset();
  casts_[index].session.reset();
  castEnded(index, tell);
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
  bool lost = false;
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
    if (state.bitmap) {
      sighting.image = imageOf(*state.bitmap, state.hotX, state.hotY);
      lastPicture_ = sighting.image;
    }
    // The compositor sends a cast the pointer's picture with the first buffer that has the
    // pointer on its monitor; a later one without it means that buffer never came here (the
    // producer replaced it before this reader took it). Only a new cast sends it again.
    if (state.inside && !sighting.image && !sighting.pictureLost) {
      sighting.pictureLost = true;
      lost = true;
    }
    changed = refreshLocked();
  }
  if (changed) relay_.changed();
  if (lost) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  }
}

void MutterCursorSource::recastLostPictures() {
  std::vector<std::size_t> lost;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t index = 0; index < sightings_.size(); ++index) {
      const Sighting& sighting = sightings_[index];
      if (sighting.pictureLost && !sighting.ended && !sighting.image) lost.push_back(index);
    }
  }
  for (std::size_t index : lost) {
    if (stopping_ || !casts_[index].live) continue;
    const std::string connector = casts_[index].connector;
    if (recasts_[connector] >= kMaxRecasts) continue;
    ++recasts_[connector];
    Sighting carried;
    {
      std::lock_guard lock(mutex_);
      carried = sightings_[index];
    }
    // The new cast starts before the old one ends, so that the pointer is on no monitor at no
    // moment between.
    addCast(connector, &carried);
    endCast(index, false);
  }
}

void MutterCursorSource::castEnded(std::size_t cast, bool tell) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    Sighting& sighting = sightings_[cast];
    if (sighting.ended) return;
    sighting = Sighting{.connector = sighting.connector, .ended = true};
    if (tell) changed = refreshLocked();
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
  if (!*look) {
    // The pointer has come to a monitor whose cast lost the buffer with its picture (it is being
    // cast again): the compositor has one pointer, so it looks as it did last elsewhere.
    if (!lastPicture_) return false;
    look = &lastPicture_;
  }
  if (answered_ && sameLook(*answered_, **look)) return false;
  answered_ = **look;
  answered_->serial = nextSerial_++;
  return true;
}

void MutterCursorSource::watch() {
  // The casts' bus connections, for their end (the compositor closing them or going away),
  // and the registry now and then, for monitors that came or went.
  std::vector<pollfd> fds;
  std::vector<std::size_t> polled;
  auto nextCheck = std::chrono::steady_clock::now() + kDisplayCheckInterval;
  while (!stopping_) {
    fds.clear();
    polled.clear();
    auto untilCheck =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - std::chrono::steady_clock::now());
    int timeout = static_cast<int>(std::max<std::int64_t>(0, untilCheck.count()));
    for (std::size_t index = 0; index < casts_.size(); ++index) {
      const Cast& cast = casts_[index];
      if (!cast.live) continue;
      fds.push_back({cast.session->fd(), cast.session->events(), 0});
      polled.push_back(index);
      const int due = cast.session->timeoutMs();
      if (due >= 0 && due < timeout) timeout = due;
    }
    fds.push_back({wakeFd_, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds.back().revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t index : polled) {
      if (casts_[index].session->process()) endCast(index);
    }
    recastLostPictures();
    if (!stopping_ && std::chrono::steady_clock::now() >= nextCheck) {
      followDisplays();
      nextCheck = std::chrono::steady_clock::now() + kDisplayCheckInterval;
    }
  }
}

}  // namespace tavrel
