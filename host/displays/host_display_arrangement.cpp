#include "host/displays/host_display_arrangement.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "base/check.h"
#include "base/first_answer.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

std::string arrangementText(const DisplayRegistry& displays) {
  std::vector<DisplayRecord> table = displays.displays();
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::string out;
  for (const auto& d : table) {
    if (d.mirrors != kNoDisplay) continue;
    out += (out.empty() ? "" : " ") + std::to_string(d.id) + "@(" + std::to_string(std::lround(d.frame.x)) + "," +
           std::to_string(std::lround(d.frame.y)) + ")";
  }
  return out;
}

bool fitsInt(double v) { return std::isfinite(v) && std::abs(v) < 1e9; }

}  // namespace

bool HostDisplayArrangement::arrange(const std::map<std::uint32_t, Point>& origins, const std::string& reason) {
  if (origins.empty()) return true;
  std::vector<DisplayConfigurationStep> steps;
  for (const auto& [id, origin] : origins) {
    if (!fitsInt(origin.x) || !fitsInt(origin.y)) return false;
    steps.push_back({id, std::pair<int, int>{static_cast<int>(std::lround(origin.x)),
                                             static_cast<int>(std::lround(origin.y))},
                     std::nullopt, std::nullopt});
  }
  TavrelSpan span;
  const int status = pool_->backend().configure(steps);
  TavrelLogSink::emit("TavrelMac:vdisplay arranged %d display(s) (%@) status=%d main=%u now %@ cfg=%.1f ms",
                      static_cast<int>(origins.size()), reason, status, pool_->displays().mainDisplayID(),
                      arrangementText(pool_->displays()), span.ms());
  return status == 0;
}

void HostDisplayArrangement::makeMainDisplay(std::uint32_t displayID, const std::string& reason) {
  const auto bounds = pool_->displays().bounds(displayID);
  if (!bounds || (bounds->x == 0 && bounds->y == 0)) return;
  std::map<std::uint32_t, Point> origins;
  for (const auto& d : pool_->displays().displays()) {
    if (d.mirrors != kNoDisplay) continue;
    origins[d.id] = Point{d.frame.x - bounds->x, d.frame.y - bounds->y};
  }
  arrange(origins, reason);
}

bool HostDisplayArrangement::unmirror(std::uint32_t displayID) {
  double right = 0;
  for (const auto& d : pool_->displays().displays()) {
    if (d.id == displayID || d.mirrors != kNoDisplay) continue;
    right = std::max(right, d.frame.x + d.frame.width);
  }
  return pool_->backend().configure({DisplayConfigurationStep{
             displayID, std::pair<int, int>{static_cast<int>(std::lround(right)), 0}, kNoDisplay, std::nullopt}}) == 0;
}

// ---------------------------------------------------------------- headless display

std::shared_ptr<HostHeadlessDisplay> HostHeadlessDisplay::make(std::shared_ptr<HostVirtualDisplayPool> pool) {
  auto headless = std::shared_ptr<HostHeadlessDisplay>(new HostHeadlessDisplay(std::move(pool)));
  headless->display_->onSystemTermination = [weak = std::weak_ptr<HostHeadlessDisplay>(headless)] {
    TavrelLogSink::emit("TavrelMac:headless display terminated by the system");
    const auto self = weak.lock();
    if (self && self->onLost) self->onLost();
  };
  return headless;
}

HostHeadlessDisplay::HostHeadlessDisplay(std::shared_ptr<HostVirtualDisplayPool> pool)
    : pool_(std::move(pool)), display_(HostVirtualDisplay::make(pool_, VirtualDisplayPool::Role::standIn)) {}

// No display of the person's own is online. (X knows no lid: a closed lid switches its panel
// off, which takes it off the list.)
bool HostHeadlessDisplay::isNeeded() const {
  const auto ours = pool_->memberDisplayIDs();
  for (const auto id : pool_->displays().onlineDisplayIDs()) {
    if (!ours.contains(id)) return false;
  }
  return display_->isAvailable();
}

Task<bool> HostHeadlessDisplay::build() {
  auto keep = shared_from_this();
  if (building_) {
    FirstAnswer<bool> answer(false);
    waiting_.push_back([producer = answer.producer()](bool built) mutable { producer.settle(built); });
    co_return co_await answer;
  }
  if (display_->displayID()) co_return true;
  if (!isNeeded()) co_return false;
  building_ = true;
  Task<bool> run = runBuild();
  const bool built = co_await std::move(run);
  building_ = false;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting) w(built);
  co_return built;
}

Task<bool> HostHeadlessDisplay::runBuild() {
  TavrelSpan span;
  Task<HostVirtualDisplay::Result> create =
      display_->create(VirtualDisplayShape{Size{1920, 1080}, 1920, 1080}, DisplayPixelSize{3840, 2160},
                       "Tavrel Display", std::string("quolm.tavrel.headless"), std::nullopt, std::nullopt);
  const auto made = co_await std::move(create);
  if (!made) {
    TavrelLogSink::emit("TavrelMac:headless display FAILED — %@ (%@)", HostVirtualDisplay::failureName(made.error()),
                        HostVirtualDisplay::failureText(made.error()));
    co_return false;
  }
  TavrelLogSink::emit("TavrelMac:headless display built id=%u %.0f×%.0f pt @%.0fx in %.0f ms", made->displayID,
                      made->points.width, made->points.height, made->scale, span.ms());
  co_return true;
}

void HostHeadlessDisplay::remove(const std::string& reason) {
  const auto id = display_->displayID();
  if (!id) return;
  display_->destroy(false);
  TavrelLogSink::emit("TavrelMac:headless display removed id=%u — %@", *id, reason);
}

// ---------------------------------------------------------------- notice

void HostFitScreenNotice::showOnce(const std::string& deviceName, const std::string& deviceKey, bool curtainShowing) {
  if (curtainShowing) return;
  std::string key = deviceKey.empty() ? deviceName : deviceKey;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto stored = defaults_.stringArrayValue(kShownDevicesKey).value_or(std::vector<std::string>{});
  std::set<std::string> shown(stored.begin(), stored.end());
  if (shown.contains(key)) return;
  shown.insert(key);
  (void)defaults_.setStringArray(kShownDevicesKey, std::vector<std::string>(shown.begin(), shown.end()));
  TavrelLogSink::emit("TavrelMac:fitscreen notice shown for %@", deviceName);
  if (show_) {
    show_(deviceName + " is using this screen. This computer's windows are arranged for that device's screen for now. "
          "Move the mouse or type to have the screen back.");
  }
}

}  // namespace tavrel
