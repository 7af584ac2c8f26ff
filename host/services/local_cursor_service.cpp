#include "host/services/local_cursor_service.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "base/crypto/sha256.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/imaging/png_image.h"

namespace tavrel {

namespace {

// The first eight bytes of the SHA-256 of everything that makes the shape look as it does.
std::uint64_t lookIdentifier(const CursorImage& image) {
  crypto::Sha256 hash;
  const std::int64_t numbers[] = {image.width, image.height, image.hotX, image.hotY, image.pixelScale};
  for (std::int64_t number : numbers) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(number) >> (8 * i));
    hash.update(ByteView(bytes, sizeof bytes));
  }
  hash.update(ByteView(image.rgba.data(), image.rgba.size()));
  const crypto::Sha256Digest digest = hash.finish();
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[static_cast<std::size_t>(i)];
  // 0 is no shape to a client.
  return id == 0 ? 1 : id;
}

std::string onOff(bool on) { return on ? "on" : "off"; }

}  // namespace

std::shared_ptr<LocalCursorService> LocalCursorService::make(Environment environment) {
  return std::shared_ptr<LocalCursorService>(new LocalCursorService(std::move(environment)));
}

LocalCursorService::LocalCursorService(Environment environment)
    : main_(environment.main),
      source_(std::move(environment.source)),
      input_(std::move(environment.input)),
      timer_(environment.main) {}

LocalCursorService::~LocalCursorService() {
  timer_.cancel();
  if (watching_ && source_) source_->stopWatching();
}

std::optional<MacCursorShape> LocalCursorService::shapeOf(const CursorImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.pixelScale <= 0 || image.pixelScale > 255 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  MacCursorShape shape;
  shape.id = lookIdentifier(image);
  const double scale = image.pixelScale;
  shape.hotSpot = {image.hotX / scale, image.hotY / scale};
  shape.size = {image.width / scale, image.height / scale};
  shape.pixelScale = static_cast<std::uint8_t>(image.pixelScale);
  if (!shape.hasSaneGeometry()) return std::nullopt;
  auto png = png_file::encode(RGBAPicture{image.width, image.height, image.rgba});
  if (!png) return std::nullopt;
  shape.png = std::move(*png);
  return shape;
}

// ------------------------------------------------------------------ the clients' wishes

void LocalCursorService::setWanted(bool wanted, HostClientID client, std::optional<std::uint16_t> desk) {
  requireOn(main_);
  Peer& peer = peers_[client];
  const bool changed = peer.wants != wanted;
  peer.wants = wanted;
  peer.desk = desk;
  if (changed) {
    if (desk) {
      TavrelLogSink::emit("TavrelMac:client=%@ desk=%u local cursor %@", client.shortID(), *desk, onOff(wanted));
    } else {
      TavrelLogSink::emit("TavrelMac:client=%@ local cursor %@", client.shortID(), onOff(wanted));
    }
  }
  // A client that no longer draws the pointer is no candidate of the next decision, which
  // would leave it drawing: it stops here.
  if (!wanted && peer.drawLocally) setDrawLocally(false, client);
}

std::set<HostClientID> LocalCursorService::peersWantingLocalCursor() const {
  requireOn(main_);
  std::set<HostClientID> out;
  for (const auto& [id, peer] : peers_) {
    if (peer.wants) out.insert(id);
  }
  return out;
}

bool LocalCursorService::knows(HostClientID client) const {
  requireOn(main_);
  return peers_.contains(client);
}

void LocalCursorService::peerDropped(HostClientID client) {
  requireOn(main_);
  if (peers_.erase(client) == 0) return;
  updateWatch();
}

// ------------------------------------------------------------------ drawing locally

bool LocalCursorService::refreshCurrentShape() {
  requireOn(main_);
  if (!current_) readShape();
  return current_.has_value();
}

void LocalCursorService::setDrawLocally(bool drawLocally, HostClientID client) {
  requireOn(main_);
  auto found = peers_.find(client);
  if (found == peers_.end()) return;
  Peer& peer = found->second;
  if (peer.drawLocally == drawLocally) return;
  peer.drawLocally = drawLocally;
  TavrelLogSink::emit("TavrelMac:client=%@ cursor drawn %@", client.shortID(),
                      std::string(drawLocally ? "by the client" : "into the picture"));
  if (drawLocally) {
    // The client is told the shape again whatever it was told before; the watch, starting,
    // reads the shape afresh (the one held may be old) and may tell it already.
    peer.sentShape.reset();
    updateWatch();
    sendState(client);
    deliverShape(client, peer);
    sendPosition(client, peer, true);
  } else {
    sendState(client);
    updateWatch();
  }
}

void LocalCursorService::sendState(HostClientID client) {
  requireOn(main_);
  auto found = peers_.find(client);
  if (found == peers_.end()) return;
  Peer& peer = found->second;
  const msg::LocalCursorState state{peer.drawLocally, !current_ || current_->visible};
  if (peer.sentState == state) return;
  peer.sentState = state;
  sendMessage(state, client, true);
}

void LocalCursorService::sendShape(std::uint64_t shapeID, HostClientID client) {
  requireOn(main_);
  const MacCursorShape* shape = held(shapeID);
  if (!shape) {
    TavrelLogSink::emit("TavrelMac:client=%@ cursor shape %016llx asked for — no longer held", client.shortID(),
                        shapeID);
    return;
  }
  if (auto found = peers_.find(client); found != peers_.end()) found->second.imagesSent.insert(shapeID);
  sendMessage(msg::CursorShape{*shape}, client, false);
}

void LocalCursorService::deliverShape(HostClientID id, Peer& peer) {
  if (!current_ || !current_->visible || peer.sentShape == current_->shape.id) return;
  const MacCursorShape& shape = current_->shape;
  peer.sentShape = shape.id;
  if (peer.imagesSent.contains(shape.id)) {
    sendMessage(msg::CursorShape{shape.reference()}, id, false);
    return;
  }
  peer.imagesSent.insert(shape.id);
  sendMessage(msg::CursorShape{shape}, id, false);
}

// ------------------------------------------------------------------ where the pointer is

void LocalCursorService::sendPosition(HostClientID client) {
  requireOn(main_);
  auto found = peers_.find(client);
  if (found == peers_.end()) return;
  sendPosition(client, found->second, true);
}

void LocalCursorService::sendPosition(HostClientID id, Peer& peer, bool always) {
  const auto place = source_ ? source_->position() : std::nullopt;
  if (place) sendPosition(id, peer, Point{place->x, place->y}, always);
}

void LocalCursorService::sendPosition(HostClientID id, Peer& peer, Point place, bool always) {
  // Nothing new: the pointer is where it was told to be and no message of the client's was
  // applied since.
  if (!always && peer.sentPosition && peer.sentPlace == place &&
      (!input_.lastSequence || input_.lastSequence(id) == peer.sentPosition->second)) {
    return;
  }
  const auto told = positionFor(id, place);
  if (!told) return;
  peer.sentPlace = place;
  if (!always && peer.sentPosition == told) return;
  peer.sentPosition = told;
  sendMessage(msg::CursorPosition{told->first.x, told->first.y, told->second}, id, true);
}

std::optional<std::pair<Point, std::uint32_t>> LocalCursorService::positionFor(HostClientID id, Point global) {
  const auto bounds = displayBounds ? displayBounds(id) : std::nullopt;
  if (!bounds) return std::nullopt;
  // A place the client's own input made is its echo: the client already shows it, and its
  // relative cursor stays where its moves put it. Any other place (this computer's mouse,
  // another client) becomes where the client's next relative move starts.
  std::uint32_t acknowledged = 0;
  const bool echo = input_.wasInjectedRecently && input_.wasInjectedRecently(id, global, kEchoWindow, kEchoTolerance);
  if (echo) {
    acknowledged = input_.lastSequence ? input_.lastSequence(id) : 0;
  } else if (input_.adoptCursorLocation) {
    acknowledged = input_.adoptCursorLocation(global, id);
  }
  return std::pair{Point{global.x - bounds->origin.x, global.y - bounds->origin.y}, acknowledged};
}

// ------------------------------------------------------------------ the watch

void LocalCursorService::updateWatch() {
  requireOn(main_);
  const bool wanted = std::any_of(peers_.begin(), peers_.end(), [](const auto& entry) { return entry.second.drawLocally; });
  if (wanted == watching_ || !source_) return;
  watching_ = wanted;
  if (!wanted) {
    timer_.cancel();
    source_->stopWatching();
    TavrelLogSink::emit("TavrelMac:cursor watch stopped");
    return;
  }
  const std::weak_ptr<LocalCursorService> weak = weak_from_this();
  source_->startWatching(main_, [weak] {
    if (auto self = weak.lock(); self && self->watching_ && self->readShape()) self->shapeChanged();
  });
  timer_.schedule(kWatchInterval, kWatchInterval, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  TavrelLogSink::emit("TavrelMac:cursor watch started");
  // What changed while nobody watched.
  if (readShape()) shapeChanged();
}

bool LocalCursorService::readShape() {
  const auto image = source_ ? source_->currentImage() : std::nullopt;
  if (!image) return false;
  if (current_ && current_->serial == image->serial && image->serial != 0) return false;
  auto shape = shapeOf(*image);
  if (!shape) return false;
  const bool visible = !image->isBlank();
  const bool changed = !current_ || current_->shape.id != shape->id || current_->visible != visible;
  hold(*shape);
  current_ = Current{image->serial, std::move(*shape), visible};
  return changed;
}

void LocalCursorService::shapeChanged() {
  for (auto& [id, peer] : peers_) {
    if (!peer.drawLocally) continue;
    sendState(id);
    deliverShape(id, peer);
  }
}

void LocalCursorService::tick() {
  requireOn(main_);
  if (!watching_) return;
  // One question to the desktop a tick, whatever the number of clients.
  const auto place = source_->position();
  if (!place) return;
  for (auto& [id, peer] : peers_) {
    if (peer.drawLocally) sendPosition(id, peer, Point{place->x, place->y}, false);
  }
}

// ------------------------------------------------------------------ held shapes, sending

void LocalCursorService::hold(const MacCursorShape& shape) {
  const auto known = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.id == shape.id; });
  if (known != held_.end()) held_.erase(known);
  held_.push_back(shape);
  while (held_.size() > kHeldShapes) {
    // A client is never sent a reference to an image no longer held (it could not ask for it
    // again), so what each client holds stays as bounded as the held shapes: an animated
    // cursor's many frames do not pile up.
    for (auto& [id, peer] : peers_) peer.imagesSent.erase(held_.front().id);
    held_.pop_front();
  }
}

const MacCursorShape* LocalCursorService::held(std::uint64_t id) const {
  const auto found = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.id == id; });
  return found == held_.end() ? nullptr : &*found;
}

std::optional<MacCursorShape> LocalCursorService::currentShape() const {
  if (!current_) return std::nullopt;
  return current_->shape;
}

void LocalCursorService::sendMessage(const TavrelMessage& message, HostClientID id, bool deskScoped) {
  if (!send) return;
  // A desk's messages about its own view go to its pipeline identifier (and so wrapped to its
  // owner); the image is the owner's, whichever of its views draws it.
  if (!deskScoped && deskOwner) {
    if (const auto owner = deskOwner(id)) {
      send(message, *owner);
      return;
    }
  }
  send(message, id);
}

}  // namespace tavrel
