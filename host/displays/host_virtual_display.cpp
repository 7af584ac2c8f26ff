#include "host/displays/host_virtual_display.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/check.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/printf_format.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/display/virtual_displays.h"

namespace tavrel {

namespace {

constexpr double kAppearSeconds = 2.0;
constexpr double kResizeWaitSeconds = 4.0;
constexpr double kPollSeconds = 0.005;

std::uint32_t randomSerial() {
  std::array<std::uint8_t, 4> bytes{};
  std::uint32_t value = 0;
  while (value == 0) {
    if (!crypto::fillRandom(bytes)) return 1;
    value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
            bytes[3];
  }
  return value;
}

DisplayPixelSize pixelsOf(const VirtualDisplayShape& shape) {
  return {static_cast<int>(shape.pixelWidth), static_cast<int>(shape.pixelHeight)};
}

}  // namespace

std::shared_ptr<HostVirtualDisplay> HostVirtualDisplay::make(std::shared_ptr<HostVirtualDisplayPool> pool, Role role) {
  return std::shared_ptr<HostVirtualDisplay>(new HostVirtualDisplay(std::move(pool), role));
}

std::uint32_t HostVirtualDisplay::serialForSlotKey(const std::optional<std::string>& slotKey) {
  if (!slotKey || slotKey->empty()) return randomSerial();
  const std::string text = "quolm.tavrel.vdisplay." + *slotKey;
  const auto digest = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const std::uint32_t serial = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                               (std::uint32_t{digest[2]} << 8) | digest[3];
  return serial == 0 ? 1 : serial;
}

std::string HostVirtualDisplay::displayName(const std::string& deviceName) {
  const auto first = deviceName.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "Tavrel";
  const auto last = deviceName.find_last_not_of(" \t\n\r\f\v");
  const std::string trimmed = deviceName.substr(first, last - first + 1);
  return trimmed == "Tavrel" ? "Tavrel" : "Tavrel " + trimmed;
}

const char* HostVirtualDisplay::failureName(Failure failure) {
  switch (failure) {
    case Failure::unavailable:
      return "unavailable";
    case Failure::notCreated:
      return "notCreated";
    case Failure::settingsRejected:
      return "settingsRejected";
    case Failure::neverAppeared:
      return "neverAppeared";
    case Failure::cannotResize:
      return "cannotResize";
  }
  return "?";
}

std::string HostVirtualDisplay::failureText(Failure failure) {
  if (failure == Failure::unavailable) return std::string(kCannotReshapeDisplayText);
  return "This computer couldn’t create a display that size.";
}

std::string HostVirtualDisplay::shapeText(const VirtualDisplayShape& shape) {
  const std::array<FormatArg, 4> args{shape.points.width, shape.points.height, double(shape.pixelWidth),
                                      double(shape.pixelHeight)};
  return renderPrintf("%.0f×%.0f pt / %.0f×%.0f px", args);
}

std::optional<std::uint32_t> HostVirtualDisplay::displayID() const {
  if (!token_) return std::nullopt;
  const auto* m = pool_->member(*token_);
  if (!m) return std::nullopt;
  return m->displayID;
}

std::optional<std::uint32_t> HostVirtualDisplay::serial() const {
  if (!token_) return std::nullopt;
  const auto* m = pool_->member(*token_);
  if (!m) return std::nullopt;
  return m->serial;
}

std::optional<VirtualDisplayShape> HostVirtualDisplay::currentShape() const {
  const auto id = displayID();
  if (!id) return std::nullopt;
  const auto d = pool_->displays().display(*id);
  if (!d || d->modePixels.width <= 0 || d->modePixels.height <= 0) return std::nullopt;
  return VirtualDisplayShape{Size{d->frame.width, d->frame.height}, static_cast<std::uint32_t>(d->modePixels.width),
                             static_cast<std::uint32_t>(d->modePixels.height)};
}

// Its pixels: X shows a display's pixels one to one.
bool HostVirtualDisplay::shows(std::uint32_t id, const VirtualDisplayShape& shape) const {
  const auto d = pool_->displays().display(id);
  if (!d || d->mirrors != kNoDisplay) return false;
  return std::abs(d->frame.width * d->scale - shape.pixelWidth) < 2.0 &&
         std::abs(d->frame.height * d->scale - shape.pixelHeight) < 2.0;
}

HostVirtualDisplay::Appearance HostVirtualDisplay::appearance(std::uint32_t id) const {
  Appearance a;
  a.displayID = id;
  if (const auto d = pool_->displays().display(id)) {
    a.points = Size{d->frame.width, d->frame.height};
    a.scale = d->scale;
    // An added display must stand on its own; the others stand beside the person's own
    // displays, which on X cannot be put behind them, so nothing is owed there.
    a.mirrored = role_ == Role::added ? d->mirrors != kNoDisplay : true;
  }
  return a;
}

std::pair<int, int> HostVirtualDisplay::rightOfEverything(std::uint32_t leaving) const {
  double right = 0;
  for (const auto& d : pool_->displays().displays()) {
    if (d.id == leaving || d.mirrors != kNoDisplay) continue;
    right = std::max(right, d.frame.x + d.frame.width);
  }
  return {static_cast<int>(std::lround(right)), 0};
}

Task<bool> HostVirtualDisplay::waitForScreen(std::uint32_t id, double seconds,
                                             std::optional<VirtualDisplayShape> matching) {
  auto& clock = pool_->mainActor().clock();
  const double deadline = clock.monotonicNow() + seconds;
  auto found = [&] {
    const auto screens = pool_->displays().screens();
    const bool listed = std::any_of(screens.begin(), screens.end(), [&](const DisplayScreen& s) { return s.id == id; });
    return listed && (!matching || shows(id, *matching));
  };
  while (clock.monotonicNow() < deadline) {
    if (found()) co_return true;
    const bool slept = co_await sleep(kPollSeconds);
    if (!slept) break;
  }
  co_return found();
}

std::function<void()> HostVirtualDisplay::terminationClosure(std::shared_ptr<std::uint64_t> token) {
  return [weak = weak_from_this(), token] {
    if (const auto self = weak.lock()) self->handleTermination(*token);
  };
}

void HostVirtualDisplay::handleTermination(std::uint64_t token) {
  if (!token_ || *token_ != token) {
    TavrelLogSink::emit("TavrelMac:vdisplay termination for a replaced display — ignored");
    return;
  }
  TavrelLogSink::emit("TavrelMac:vdisplay terminated by system token=%u", static_cast<std::uint64_t>(token));
  token_.reset();
  maxPixels_ = {};
  shape_.reset();
  if (onSystemTermination) onSystemTermination();
}

Task<HostVirtualDisplay::Result> HostVirtualDisplay::create(VirtualDisplayShape shape, DisplayPixelSize maxPixels,
                                                            std::string name, std::optional<std::string> slotKey,
                                                            std::optional<SerialChoice> serialChoice,
                                                            std::optional<Point> origin) {
  auto keep = shared_from_this();
  requireOn(pool_->mainActor());
  if (!isAvailable()) co_return std::unexpected(Failure::unavailable);
  // Sizes the owners never pass: refused before anything is made.
  if (shape.pixelWidth < 1 || shape.pixelHeight < 1 || shape.pixelWidth > kMaxSide || shape.pixelHeight > kMaxSide ||
      !std::isfinite(shape.points.width) || !std::isfinite(shape.points.height) ||
      (origin && (!std::isfinite(origin->x) || !std::isfinite(origin->y) || std::abs(origin->x) > 1e9 ||
                  std::abs(origin->y) > 1e9))) {
    TavrelLogSink::emit("TavrelMac:vdisplay refused %@ — beyond what a display can be", shapeText(shape));
    co_return std::unexpected(Failure::notCreated);
  }
  std::uint32_t serial = 0;
  std::string suffix;
  if (serialChoice) {
    serial = serialChoice->serial;
    suffix = serialChoice->kind == SerialKind::kept ? " kept" : " new";
  } else {
    serial = serialForSlotKey(slotKey);
    suffix = slotKey && !slotKey->empty() ? " stable" : " random";
  }
  TavrelSpan total;
  const double started = pool_->mainActor().clock().monotonicNow();
  double destroyMs = 0;
  if (token_) {
    TavrelSpan span;
    destroy(false);
    destroyMs = span.ms();
  }
  const DisplayPixelSize pixels = pixelsOf(shape);
  const DisplayPixelSize fitting = pixels;
  auto tokenBox = std::make_shared<std::uint64_t>(0);
  if (role_ != Role::standIn) {
    std::optional<std::uint64_t> spare;
    if (role_ == Role::fill) {
      spare = pool_->takeSpare(Role::fill, serial, fitting, terminationClosure(tokenBox));
    } else if (serialChoice && serialChoice->kind == SerialKind::fresh) {
      spare = pool_->takeFreeSpare(Role::added, fitting, terminationClosure(tokenBox));
    } else {
      spare = pool_->takeSpare(Role::added, serial, fitting, terminationClosure(tokenBox));
    }
    if (spare) {
      *tokenBox = *spare;
      const auto spareID = pool_->member(*spare)->displayID;
      Task<Result> back = takeBack(*spare, shape, origin, started);
      auto result = co_await std::move(back);
      if (result) co_return result;
      pool_->neverTakeBack(*spare);
      TavrelLogSink::emit("TavrelMac:vdisplay %@spare id=%u would not come back (%@) — making a fresh display",
                          role_ == Role::fill ? "fit " : "", spareID, failureName(result.error()));
    }
  }
  // The collision step: no two members of the pool share a serial.
  std::uint32_t chosen = serial;
  auto held = [&](std::uint32_t s) {
    const auto& members = pool_->entries();
    return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.serial == s; });
  };
  while (chosen == 0 || held(chosen)) chosen += 16777217u;
  if (chosen != serial) {
    TavrelLogSink::emit("TavrelMac:vdisplay serial %u is held by another display of the pool — using %u", serial,
                        chosen);
  }
  VirtualDisplayDescriptor descriptor{name, chosen, pixels,
                                      DisplayPixelSize{std::max(pixels.width, maxPixels.width),
                                                       std::max(pixels.height, maxPixels.height)}};
  const auto where = origin ? std::pair<int, int>{static_cast<int>(std::lround(origin->x)),
                                                  static_cast<int>(std::lround(origin->y))}
                            : rightOfEverything(kNoDisplay);
  TavrelSpan alloc;
  const auto made = pool_->make(descriptor, role_, terminationClosure(tokenBox), where.first, where.second);
  const double allocMs = alloc.ms();
  if (!made) {
    if (made.error() == VirtualDisplayRefusal::unavailable) co_return std::unexpected(Failure::unavailable);
    TavrelLogSink::emit("TavrelMac:vdisplay the system made no display for %@", shapeText(shape));
    co_return std::unexpected(Failure::notCreated);
  }
  *tokenBox = *made;
  token_ = *made;
  maxPixels_ = descriptor.maxPixels;
  const std::uint32_t id = pool_->member(*made)->displayID;
  TavrelSpan appear;
  Task<bool> wait = waitForScreen(id, kAppearSeconds, std::nullopt);
  const bool appeared = co_await std::move(wait);
  if (!token_ || *token_ != *made) co_return std::unexpected(Failure::neverAppeared);
  if (!appeared) {
    TavrelLogSink::emit("TavrelMac:vdisplay id=%u never reached the screen list after %.1f ms", id, appear.ms());
    destroy(false);
    co_return std::unexpected(Failure::neverAppeared);
  }
  shape_ = shape;
  const auto a = appearance(id);
  const auto bounds = pool_->displays().bounds(id).value_or(DisplayRect{});
  TavrelLogSink::emit(
      "TavrelMac:vdisplay created id=%u %.0f×%.0f pt @%.0fx mirrored=%d origin=(%.0f,%.0f) serial=%u%@ max=%ux%u (asked "
      "%ux%u px)",
      id, a.points.width, a.points.height, a.scale, a.mirrored, bounds.x, bounds.y, chosen, suffix,
      static_cast<std::uint32_t>(maxPixels_.width), static_cast<std::uint32_t>(maxPixels_.height), shape.pixelWidth,
      shape.pixelHeight);
  TavrelLogSink::emit("TavrelMac:vdisplay spans destroy=%.1f alloc=%.1f appear=%.1f total=%.1f ms", destroyMs, allocMs,
                      appear.ms(), total.ms());
  co_return a;
}

// A spare sits behind a live display: out of its mirror set, placed, and reshaped when needed.
Task<HostVirtualDisplay::Result> HostVirtualDisplay::takeBack(std::uint64_t token, VirtualDisplayShape shape,
                                                              std::optional<Point> origin, double started) {
  const auto* m = pool_->member(token);
  if (!m) co_return std::unexpected(Failure::neverAppeared);
  token_ = token;
  maxPixels_ = m->maxPixels;
  const std::uint32_t id = m->displayID;
  const auto target = origin ? std::pair<int, int>{static_cast<int>(std::lround(origin->x)),
                                                   static_cast<int>(std::lround(origin->y))}
                             : rightOfEverything(id);
  const int status = pool_->backend().configure(
      {DisplayConfigurationStep{id, target, kNoDisplay, pixelsOf(shape)}});
  Task<bool> wait = waitForScreen(id, kAppearSeconds, shape);
  const bool back = co_await std::move(wait);
  if (!token_ || *token_ != token) co_return std::unexpected(Failure::neverAppeared);
  if (!back) {
    TavrelLogSink::emit("TavrelMac:vdisplay %@spare id=%u never came back to the screen list (status=%d)",
                        role_ == Role::fill ? "fit " : "", id, status);
    destroy(false);
    co_return std::unexpected(Failure::neverAppeared);
  }
  shape_ = shape;
  TavrelLogSink::emit("TavrelMac:vdisplay %@spare id=%u taken back as %@ status=%d total=%.1f ms",
                      role_ == Role::fill ? "fit " : "", id, shapeText(shape), status,
                      (pool_->mainActor().clock().monotonicNow() - started) * 1000.0);
  co_return appearance(id);
}

Task<HostVirtualDisplay::Result> HostVirtualDisplay::resize(VirtualDisplayShape shape) {
  auto keep = shared_from_this();
  requireOn(pool_->mainActor());
  const auto id = displayID();
  if (!id) co_return std::unexpected(Failure::cannotResize);
  if (maxPixels_.width <= 0 || maxPixels_.height <= 0 || shape.pixelWidth < 1 || shape.pixelHeight < 1 ||
      static_cast<int>(shape.pixelWidth) > maxPixels_.width || static_cast<int>(shape.pixelHeight) > maxPixels_.height) {
    TavrelLogSink::emit("TavrelMac:vdisplay id=%u resize to %@ refused — larger than max %ux%u px", *id,
                        shapeText(shape), static_cast<std::uint32_t>(maxPixels_.width),
                        static_cast<std::uint32_t>(maxPixels_.height));
    co_return std::unexpected(Failure::cannotResize);
  }
  const auto token = *token_;
  const std::string before = shape_ ? shapeText(*shape_) : "?";
  TavrelSpan total;
  const int status = pool_->backend().configure({DisplayConfigurationStep{*id, std::nullopt, std::nullopt, pixelsOf(shape)}});
  if (status != 0) {
    TavrelLogSink::emit("TavrelMac:vdisplay id=%u resize rejected %@ status=%d", *id, shapeText(shape), status);
    co_return std::unexpected(Failure::settingsRejected);
  }
  if (onResizeApplied) onResizeApplied(*id, shape);
  TavrelSpan waitSpan;
  Task<bool> wait = waitForScreen(*id, kResizeWaitSeconds, shape);
  const bool seen = co_await std::move(wait);
  if (!token_ || *token_ != token) co_return std::unexpected(Failure::neverAppeared);
  if (!seen) {
    TavrelLogSink::emit("TavrelMac:vdisplay id=%u resize to %@ not reported after %.1f ms", *id, shapeText(shape),
                        waitSpan.ms());
    co_return std::unexpected(Failure::neverAppeared);
  }
  shape_ = shape;
  const auto a = appearance(*id);
  TavrelLogSink::emit("TavrelMac:vdisplay resized id=%u %@ → %.0f×%.0f pt @%.0fx mirrored=%d wait=%.1f total=%.1f ms",
                      *id, before, a.points.width, a.points.height, a.scale, a.mirrored, waitSpan.ms(), total.ms());
  co_return a;
}

void HostVirtualDisplay::destroy(bool freeForNewDisplay) {
  if (!token_) return;
  const auto id = displayID().value_or(0);
  const auto token = *token_;
  token_.reset();
  pool_->release(token, false, freeForNewDisplay, std::string(HostVirtualDisplayPool::roleName(role_)) + " destroy");
  maxPixels_ = {};
  shape_.reset();
  TavrelLogSink::emit("TavrelMac:vdisplay destroyed id=%u", id);
}

}  // namespace tavrel
