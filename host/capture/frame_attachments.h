#pragma once

#include <optional>
#include <vector>

#include "core/models/geometry.h"
#include "platform/capture/screen_capture.h"

namespace tavrel {

// Reading what a capture sample says about itself. The readers are lenient: attachments come
// from a backend and are loosely typed; what cannot be read counts as unknown, never as an
// error.

// The first frame-information dictionary, or none (also for an empty list).
const AttachmentDictionary* frameInfo(const CaptureSample& sample);
// The status entry reads as an integer equal to complete.
bool isCompleteFrame(const CaptureSample& sample);
// The dirty rectangles of a frame; none means unknown (the whole frame counts as changed),
// an empty list means nothing changed. Logs the first missing entry, first success and first
// unreadable entry of the process once each.
std::optional<std::vector<Rect>> dirtyRects(const CaptureSample& sample);

// A list of rectangles: every element must be readable, else the whole list is not.
std::optional<std::vector<Rect>> attachmentRects(const AttachmentValue& value);
// One rectangle: a rectangle value with finite width and height, or a dictionary with X/x,
// Y/y, Width/width and Height/height numbers.
std::optional<Rect> attachmentRect(const AttachmentValue& value);
std::optional<double> attachmentNumber(const AttachmentValue* value);

// Whether a frame with these changed rectangles changed anything inside `area`. An empty area
// always counts as touched.
bool dirtyRectsTouch(const std::vector<Rect>& rects, const Rect& area);

}  // namespace tavrel
