#include "host/capture/dirty_notebook.h"

#include <algorithm>
#include <utility>

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

double minX(const Rect& r) { return r.origin.x; }
double minY(const Rect& r) { return r.origin.y; }
double maxX(const Rect& r) { return r.origin.x + r.size.width; }
double maxY(const Rect& r) { return r.origin.y + r.size.height; }

// Rectangles with a negative size are turned the usual way round.
Rect standardized(const Rect& r) {
  Rect out = r;
  if (out.size.width < 0) {
    out.origin.x += out.size.width;
    out.size.width = -out.size.width;
  }
  if (out.size.height < 0) {
    out.origin.y += out.size.height;
    out.size.height = -out.size.height;
  }
  return out;
}

bool worthKeeping(const Rect& r) { return r.size.width > 0.5 && r.size.height > 0.5; }

}  // namespace

// ------------------------------------------------------------------ rectangle operations

bool DirtyNotebook::overlaps(const Rect& a, const Rect& b) {
  return minX(a) < maxX(b) && minX(b) < maxX(a) && minY(a) < maxY(b) && minY(b) < maxY(a);
}

bool DirtyNotebook::meets(const Rect& a, const Rect& b) {
  return minX(a) <= maxX(b) && minX(b) <= maxX(a) && minY(a) <= maxY(b) && minY(b) <= maxY(a);
}

Rect DirtyNotebook::unionOf(const Rect& a, const Rect& b) {
  const double x0 = std::min(minX(a), minX(b));
  const double y0 = std::min(minY(a), minY(b));
  return {{x0, y0}, {std::max(maxX(a), maxX(b)) - x0, std::max(maxY(a), maxY(b)) - y0}};
}

void DirtyNotebook::mergeDirtyRect(Rect rect, std::vector<Rect>& notebook) {
  // Merging only with overlapping rectangles: a neighbour that merely touches keeps its own
  // area, so the notebook does not claim changes that did not happen.
  bool removed = true;
  while (removed) {
    removed = false;
    std::vector<Rect> kept;
    kept.reserve(notebook.size());
    for (const Rect& existing : notebook) {
      if (overlaps(existing, rect)) {
        rect = unionOf(rect, existing);
        removed = true;
      } else {
        kept.push_back(existing);
      }
    }
    notebook.swap(kept);
  }
  notebook.push_back(rect);
}

bool DirtyNotebook::collapseNotebook(std::vector<Rect>& notebook) {
  if (notebook.size() <= kCapacity) return false;
  Rect bounds = notebook.front();
  for (const Rect& r : notebook) bounds = unionOf(bounds, r);
  notebook.assign(1, bounds);
  return true;
}

std::vector<Rect> DirtyNotebook::rectPieces(const Rect& n, const Rect& q) {
  const double ix0 = std::max(minX(n), minX(q));
  const double iy0 = std::max(minY(n), minY(q));
  const double ix1 = std::min(maxX(n), maxX(q));
  const double iy1 = std::min(maxY(n), maxY(q));
  if (!(ix1 > ix0) || !(iy1 > iy0)) return {n};
  const double ih = iy1 - iy0;
  std::vector<Rect> pieces;
  if (minY(n) < iy0) pieces.push_back({{minX(n), minY(n)}, {n.size.width, iy0 - minY(n)}});
  if (maxY(n) > iy1) pieces.push_back({{minX(n), iy1}, {n.size.width, maxY(n) - iy1}});
  if (minX(n) < ix0) pieces.push_back({{minX(n), iy0}, {ix0 - minX(n), ih}});
  if (maxX(n) > ix1) pieces.push_back({{ix1, iy0}, {maxX(n) - ix1, ih}});
  std::erase_if(pieces, [](const Rect& r) { return !worthKeeping(r); });
  return pieces;
}

// ------------------------------------------------------------------ the notebook

DirtyNotebook::DirtyNotebook(std::string logPrefix) : logPrefix_(std::move(logPrefix)) {}

double DirtyNotebook::coveredArea() const {
  double area = 0;
  for (const Rect& r : notebook_) area += r.size.width * r.size.height;
  return area;
}

DirtyNotebook::FeedOutcome DirtyNotebook::record(const std::optional<std::vector<Rect>>& dirtyRects,
                                                 int bufferWidth, int bufferHeight, Size display) {
  FeedOutcome outcome;
  if (!dirtyRects) {
    // Without information nothing tells what changed since the still: no reuse on trust.
    std::int64_t count = 0;
    std::size_t size = 0;
    bool gating = false;
    {
      std::lock_guard lock(lock_);
      trackingValid_ = false;
      if (!collecting_ || !(display.width > 1 && display.height > 1)) return outcome;
      count = ++nilMeta_;
      size = notebook_.size();
      gating = gating_;
      if (gating_ && !nilForceArmed_) {
        nilForceArmed_ = true;
        outcome.forcePeepEncode = true;
      }
    }
    if (logged(count)) {
      TavrelLogSink::emit("%@:dirty notebook nil dirtyRects (total=%d notebook=%d gating=%d force=%d) — not marking peep",
                          logPrefix_, count, size, gating, outcome.forcePeepEncode);
    }
    return outcome;
  }
  if (!(display.width > 1 && display.height > 1)) return outcome;
  {
    std::lock_guard lock(lock_);
    if (!collecting_) return outcome;
    nilForceArmed_ = false;
  }
  if (dirtyRects->empty()) {
    std::int64_t count = 0;
    {
      std::lock_guard lock(lock_);
      if (!collecting_) return outcome;
      count = ++emptyMeta_;
    }
    if (logged(count)) {
      TavrelLogSink::emit("%@:dirty notebook empty dirtyRects [] (total=%d) — no notebook add", logPrefix_, count);
    }
    return outcome;
  }
  if (bufferWidth < 2 || bufferHeight < 2) return outcome;
  const double sx = bufferWidth / display.width;
  const double sy = bufferHeight / display.height;

  std::int64_t frames = 0;
  std::int64_t added = 0;
  std::size_t size = 0;
  bool collapsed = false;
  {
    std::lock_guard lock(lock_);
    if (!collecting_) return outcome;
    double addedArea = 0;
    for (const Rect& pixels : *dirtyRects) {
      const Rect p = standardized(pixels);
      const Rect points{{p.origin.x / sx, p.origin.y / sy}, {p.size.width / sx, p.size.height / sy}};
      if (!worthKeeping(points)) continue;
      mergeDirtyRect(points, notebook_);
      ++added;
      addedArea += points.size.width * points.size.height;
    }
    const double displayArea = display.width * display.height;
    outcome.repaint = displayArea > 0 && addedArea >= displayArea * kRepaintShare;
    collapsed = collapseNotebook(notebook_);
    frames = ++realMeta_;
    size = notebook_.size();
  }
  if (collapsed) {
    TavrelLogSink::emit(
        "%@:dirty notebook collapsed to one bounding rect (cap=%d) — long gesture with many disjoint dirty regions",
        logPrefix_, kCapacity);
  }
  if (logged(frames)) {
    TavrelLogSink::emit("%@:dirty notebook merge real dirties (frames=%d added=%d notebook=%d sckRects=%d)",
                        logPrefix_, frames, added, size, dirtyRects->size());
  }
  return outcome;
}

void DirtyNotebook::startCollect(std::uint32_t generation) {
  {
    std::lock_guard lock(lock_);
    notebook_.clear();
    collecting_ = true;
    awaitingAck_ = true;
    gating_ = false;
    panSkips_ = panEncodes_ = nilMeta_ = emptyMeta_ = realMeta_ = eraseEvents_ = 0;
    nilForceArmed_ = false;
    sentGeneration_ = generation;
  }
  TavrelLogSink::emit("%@:dirty notebook collect start gen=%u (gating off until matching ACK)", logPrefix_,
                      generation);
}

DirtyNotebook::Ack DirtyNotebook::handleBackdropApplied(std::uint32_t generation) {
  std::uint32_t expected = 0;
  std::size_t size = 0;
  Ack ack = Ack::matched;
  {
    std::lock_guard lock(lock_);
    expected = sentGeneration_;
    if (generation != sentGeneration_) {
      ack = Ack::stale;
    } else if (!awaitingAck_) {
      reuseAwaitingAck_ = false;
      ack = Ack::repeated;
    } else {
      collecting_ = true;
      gating_ = true;
      awaitingAck_ = false;
      appliedGeneration_ = generation;
      reuseAwaitingAck_ = false;
      size = notebook_.size();
    }
  }
  switch (ack) {
    case Ack::stale:
      TavrelLogSink::emit("%@:dirty notebook ignore stale ACK gen=%u expected=%u", logPrefix_, generation, expected);
      break;
    case Ack::repeated:
      TavrelLogSink::emit("%@:dirty notebook re-ACK gen=%u (reuse or duplicate) — reuse latch released", logPrefix_,
                          generation);
      break;
    case Ack::matched:
      TavrelLogSink::emit("%@:dirty notebook gating=1 notebook=%d gen=%u (backdropApplied ACK matched)", logPrefix_,
                          size, generation);
      break;
  }
  return ack;
}

void DirtyNotebook::clear(const std::string& reason) {
  Snapshot was;
  {
    std::lock_guard lock(lock_);
    was.sentGeneration = sentGeneration_;
    was.gating = gating_;
    was.awaitingAck = awaitingAck_;
    was.notebook.resize(notebook_.size());
    was.panSkips = panSkips_;
    was.panEncodes = panEncodes_;
    was.nilMeta = nilMeta_;
    was.emptyMeta = emptyMeta_;
    was.realMeta = realMeta_;
    notebook_.clear();
    collecting_ = awaitingAck_ = gating_ = false;
    trackingValid_ = false;
    reuseAwaitingAck_ = false;
  }
  TavrelLogSink::emit(
      "%@:dirty notebook clear reason=%@ gen=%u wasGating=%d awaiting=%d notebook=%d skips=%d encodes=%d nilMeta=%d "
      "emptyMeta=%d realMeta=%d",
      logPrefix_, reason, was.sentGeneration, was.gating, was.awaitingAck, was.notebook.size(), was.panSkips,
      was.panEncodes, was.nilMeta, was.emptyMeta, was.realMeta);
}

void DirtyNotebook::logSettled(std::int64_t saverSuppressed) {
  const Snapshot s = snapshot();
  TavrelLogSink::emit(
      "%@:dirty notebook settled gen=%u gating=%d collecting=%d notebook=%d skips=%d encodes=%d realMeta=%d "
      "saverSuppressed=%d",
      logPrefix_, s.sentGeneration, s.gating, s.collecting, s.notebook.size(), s.panSkips, s.panEncodes, s.realMeta,
      saverSuppressed);
}

// ------------------------------------------------------------------ pan re-crops and crops

void DirtyNotebook::countPanEncode(const char* reason, const Rect& peep) {
  std::int64_t encodes = 0;
  std::int64_t skips = 0;
  std::size_t size = 0;
  {
    std::lock_guard lock(lock_);
    if (!gating_ && std::string_view(reason) != "force") return;
    encodes = ++panEncodes_;
    skips = panSkips_;
    size = notebook_.size();
  }
  if (!logged(encodes)) return;
  TavrelLogSink::emit("%@:dirty notebook pan encode reason=%@ (encodes=%d skips=%d notebook=%d) peep=(%.0f,%.0f %.0f×%.0f)",
                      logPrefix_, reason, encodes, skips, size, peep.origin.x, peep.origin.y, peep.size.width,
                      peep.size.height);
}

bool DirtyNotebook::shouldSkipPanRecrop(bool forced, const Rect& peep) {
  if (forced) {
    countPanEncode("force", peep);
    return false;
  }
  std::int64_t skips = 0;
  std::int64_t encodes = 0;
  std::size_t size = 0;
  {
    std::lock_guard lock(lock_);
    if (!gating_ || !(peep.size.width > 1 && peep.size.height > 1)) return false;
    const bool hit = std::any_of(notebook_.begin(), notebook_.end(), [&](const Rect& r) { return meets(r, peep); });
    if (!hit) {
      skips = ++panSkips_;
      encodes = panEncodes_;
      size = notebook_.size();
    }
  }
  if (skips == 0) {
    countPanEncode("hit", peep);
    return false;
  }
  if (logged(skips)) {
    TavrelLogSink::emit("%@:dirty notebook pan skip (skips=%d encodes=%d notebook=%d) peep=(%.0f,%.0f %.0f×%.0f)",
                        logPrefix_, skips, encodes, size, peep.origin.x, peep.origin.y, peep.size.width,
                        peep.size.height);
  }
  return true;
}

void DirtyNotebook::erase(const Rect& peep) {
  std::size_t before = 0;
  std::size_t after = 0;
  std::int64_t events = 0;
  {
    std::lock_guard lock(lock_);
    if (!gating_ || notebook_.empty()) return;
    std::vector<Rect> pieces;
    pieces.reserve(notebook_.size());
    bool changed = false;
    for (const Rect& r : notebook_) {
      const std::vector<Rect> outside = rectPieces(r, peep);
      if (outside.size() != 1 || !(outside.front() == r)) changed = true;
      pieces.insert(pieces.end(), outside.begin(), outside.end());
    }
    if (!changed) return;
    before = notebook_.size();
    notebook_.swap(pieces);
    collapseNotebook(notebook_);
    after = notebook_.size();
    events = ++eraseEvents_;
  }
  if (!logged(events)) return;
  TavrelLogSink::emit("%@:dirty notebook erase covered %d→%d (events=%d) peep=(%.0f,%.0f %.0f×%.0f)", logPrefix_,
                      before, after, events, peep.origin.x, peep.origin.y, peep.size.width, peep.size.height);
}

// ------------------------------------------------------------------ the backdrop ledger

std::optional<std::uint32_t> DirtyNotebook::grantReuse(Size display) {
  if (!(display.width > 1 && display.height > 1)) return std::nullopt;
  std::lock_guard lock(lock_);
  // Only a notebook that records changes can vouch that little changed.
  if (!collecting_ || !trackingValid_ || reuseAwaitingAck_ || appliedGeneration_ == 0 ||
      appliedGeneration_ != sentGeneration_) {
    return std::nullopt;
  }
  if (!(coveredArea() / (display.width * display.height) < kReuseStaleLimit)) return std::nullopt;
  reuseAwaitingAck_ = true;
  return appliedGeneration_;
}

double DirtyNotebook::stalePercent(Size display) const {
  if (!(display.width > 1 && display.height > 1)) return 0;
  std::lock_guard lock(lock_);
  return coveredArea() / (display.width * display.height) * 100.0;
}

bool DirtyNotebook::claimReuse(std::uint32_t generation) {
  std::lock_guard lock(lock_);
  if (generation == 0 || reuseAwaitingAck_ || generation != appliedGeneration_) return false;
  trackingValid_ = true;
  reuseAwaitingAck_ = true;
  if (!collecting_) {
    // The display equals the client's still right now; record what changes from here on
    // (a cleared notebook records nothing, and trust without a record would vouch for any
    // change).
    notebook_.clear();
    collecting_ = true;
    nilForceArmed_ = false;
  }
  return true;
}

void DirtyNotebook::invalidateLedger(const std::string& reason) {
  bool was = false;
  {
    std::lock_guard lock(lock_);
    was = std::exchange(trackingValid_, false);
    reuseAwaitingAck_ = false;
  }
  if (was) TavrelLogSink::emit("%@:backdrop ledger invalidated reason=%@", logPrefix_, reason);
}

void DirtyNotebook::beginStillEncode() {
  std::lock_guard lock(lock_);
  trackingValid_ = true;
  reuseAwaitingAck_ = false;
}

void DirtyNotebook::noteStillSent(std::uint32_t generation) {
  std::lock_guard lock(lock_);
  sentGeneration_ = generation;
}

bool DirtyNotebook::gating() const {
  std::lock_guard lock(lock_);
  return gating_;
}

DirtyNotebook::Snapshot DirtyNotebook::snapshot() const {
  std::lock_guard lock(lock_);
  Snapshot s;
  s.notebook = notebook_;
  s.collecting = collecting_;
  s.awaitingAck = awaitingAck_;
  s.gating = gating_;
  s.panSkips = panSkips_;
  s.panEncodes = panEncodes_;
  s.nilMeta = nilMeta_;
  s.emptyMeta = emptyMeta_;
  s.realMeta = realMeta_;
  s.eraseEvents = eraseEvents_;
  s.sentGeneration = sentGeneration_;
  s.appliedGeneration = appliedGeneration_;
  s.trackingValid = trackingValid_;
  s.reuseAwaitingAck = reuseAwaitingAck_;
  return s;
}

}  // namespace tavrel
