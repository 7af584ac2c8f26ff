#include "host/displays/window_census.h"

#include <algorithm>

#include "base/task.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

double overlap(const DisplayRect& a, const DisplayRect& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

Task<void> follow(std::shared_ptr<DisplayRegistry> displays, WindowCensus::Lister windows, std::string label,
                  WindowCensus before, std::function<bool()> isMakingAnother) {
  constexpr double kOffsets[] = {0, 2, 5};
  double previous = 0;
  std::optional<std::vector<std::string>> last;
  for (const double offset : kOffsets) {
    [[maybe_unused]] const bool slept = co_await sleep(offset - previous);
    previous = offset;
    const bool isLast = offset == 5;
    if (isMakingAnother && isMakingAnother()) {
      if (isLast) TavrelLogSink::emit("TavrelMac:added %@ +%.0fs windows not read — another display is being made", label, offset);
      continue;
    }
    auto moves = WindowCensus::take(*displays, windows).moves(before);
    if (!isLast && last && *last == moves) continue;
    last = moves;
    std::string tail;
    if (isLast) {
      std::vector<std::string> ids;
      for (const auto& s : displays->screens()) ids.push_back(std::to_string(s.id));
      tail = " — displays=[" + joined(ids, ",") + "]";
    }
    TavrelLogSink::emit("TavrelMac:added %@ +%.0fs windows moved: %@%@", label, offset,
                        moves.empty() ? std::string("none") : joined(moves, ", "), tail);
  }
}

}  // namespace

WindowCensus WindowCensus::take(const DisplayRegistry& displays, const Lister& windows) {
  WindowCensus census;
  const auto screens = displays.screens();
  if (screens.empty() || !windows) return census;
  for (const auto& w : windows()) {
    if (!w.normal || !w.placed || w.frame.width < 40 || w.frame.height < 40) continue;
    const DisplayScreen* choice = &screens.front();
    double best = overlap(choice->frame, w.frame);
    for (const auto& s : screens) {
      const double area = overlap(s.frame, w.frame);
      if (area > best) {
        best = area;
        choice = &s;
      }
    }
    if (best <= 0) continue;
    census.windows[w.window] = Entry{w.owner.empty() ? "?" : w.owner, choice->id};
  }
  return census;
}

std::vector<std::string> WindowCensus::windowNames(DisplayID display) const {
  std::vector<std::string> out;
  for (const auto& [number, e] : windows) {
    if (e.display == display) out.push_back(e.owner + " #" + std::to_string(number));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> WindowCensus::moves(const WindowCensus& before) const {
  std::vector<std::string> out;
  for (const auto& [number, e] : windows) {
    const auto it = before.windows.find(number);
    if (it == before.windows.end() || it->second.display == e.display) continue;
    out.push_back(e.owner + " #" + std::to_string(number) + " " + std::to_string(it->second.display) + "→" +
                  std::to_string(e.display));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void WindowCensus::followWindows(Executor& executor, std::shared_ptr<DisplayRegistry> displays, Lister windows,
                                 std::string label, WindowCensus before, std::function<bool()> isMakingAnother) {
  spawn(executor, follow(std::move(displays), std::move(windows), std::move(label), std::move(before),
                         std::move(isMakingAnother)));
}

}  // namespace tavrel
