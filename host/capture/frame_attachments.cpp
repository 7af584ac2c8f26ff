#include "host/capture/frame_attachments.h"

#include <atomic>
#include <cmath>
#include <string>

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

const AttachmentValue* lookUp(const AttachmentDictionary& dictionary, std::string_view key) {
  for (const auto& [k, v] : dictionary) {
    if (k == key) return &v;
  }
  return nullptr;
}

const char* typeName(const AttachmentValue& value) {
  static constexpr const char* names[] = {"null", "bool", "integer", "double", "string", "rect", "list", "dictionary"};
  return names[value.value.index()];
}

std::atomic<bool> loggedMissing{false};
std::atomic<bool> loggedParsed{false};
std::atomic<bool> loggedUnparseable{false};

}  // namespace

const AttachmentDictionary* frameInfo(const CaptureSample& sample) {
  return sample.attachments.empty() ? nullptr : &sample.attachments.front();
}

bool isCompleteFrame(const CaptureSample& sample) {
  const auto* info = frameInfo(sample);
  if (!info) return false;
  const auto* status = lookUp(*info, kFrameInfoStatus);
  if (!status) return false;
  const auto* integer = std::get_if<std::int64_t>(&status->value);
  return integer && *integer == static_cast<std::int64_t>(FrameStatus::complete);
}

std::optional<double> attachmentNumber(const AttachmentValue* value) {
  if (!value) return std::nullopt;
  if (const auto* d = std::get_if<double>(&value->value)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&value->value)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<Rect> attachmentRect(const AttachmentValue& value) {
  if (const auto* r = std::get_if<DisplayRect>(&value.value)) {
    if (!std::isfinite(r->width) || !std::isfinite(r->height)) return std::nullopt;
    return Rect{{r->x, r->y}, {r->width, r->height}};
  }
  if (const auto* dictionary = std::get_if<AttachmentDictionary>(&value.value)) {
    auto number = [&](const char* upper, const char* lower) {
      const auto* found = lookUp(*dictionary, upper);
      return attachmentNumber(found ? found : lookUp(*dictionary, lower));
    };
    const auto x = number("X", "x");
    const auto y = number("Y", "y");
    const auto width = number("Width", "width");
    const auto height = number("Height", "height");
    if (!x || !y || !width || !height) return std::nullopt;
    return Rect{{*x, *y}, {*width, *height}};
  }
  return std::nullopt;
}

std::optional<std::vector<Rect>> attachmentRects(const AttachmentValue& value) {
  const auto* list = std::get_if<AttachmentList>(&value.value);
  if (!list) return std::nullopt;
  std::vector<Rect> rects;
  rects.reserve(list->size());
  for (const auto& element : *list) {
    if (std::holds_alternative<std::monostate>(element.value)) continue;  // null elements are skipped
    auto rect = attachmentRect(element);
    if (!rect) return std::nullopt;
    rects.push_back(*rect);
  }
  return rects;
}

std::optional<std::vector<Rect>> dirtyRects(const CaptureSample& sample) {
  const auto* info = frameInfo(sample);
  if (!info) return std::nullopt;
  const auto* entry = lookUp(*info, kFrameInfoDirtyRects);
  if (!entry) {
    if (!loggedMissing.exchange(true)) {
      TavrelLogSink::emit("TavrelMac:SCK dirtyRects key missing on complete frame — treating as unknown");
    }
    return std::nullopt;
  }
  auto rects = attachmentRects(*entry);
  if (rects) {
    if (!loggedParsed.exchange(true)) {
      TavrelLogSink::emit("TavrelMac:SCK dirtyRects parse OK via=%@ count=%d (first success)", "parsed",
                          static_cast<int>(rects->size()));
    }
    return rects;
  }
  if (!loggedUnparseable.exchange(true)) {
    const auto* list = std::get_if<AttachmentList>(&entry->value);
    const std::string element = list && !list->empty() ? typeName(list->front()) : "n/a";
    TavrelLogSink::emit("TavrelMac:SCK dirtyRects unparseable type=%@ element=%@ — treating as missing",
                        typeName(*entry), element);
  }
  return std::nullopt;
}

bool dirtyRectsTouch(const std::vector<Rect>& rects, const Rect& area) {
  if (!(area.size.width > 0) || !(area.size.height > 0)) return true;
  for (const auto& r : rects) {
    const double x0 = std::max(r.origin.x, area.origin.x);
    const double y0 = std::max(r.origin.y, area.origin.y);
    const double x1 = std::min(r.origin.x + r.size.width, area.origin.x + area.size.width);
    const double y1 = std::min(r.origin.y + r.size.height, area.origin.y + area.size.height);
    if (x1 > x0 && y1 > y0) return true;
  }
  return false;
}

}  // namespace tavrel
