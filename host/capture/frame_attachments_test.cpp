#include "host/capture/frame_attachments.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/geometry_printing.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

CaptureSample sampleWith(AttachmentDictionary info) {
  CaptureSample sample;
  sample.attachments.push_back(std::move(info));
  return sample;
}

AttachmentValue dictionary(std::initializer_list<std::pair<const char*, AttachmentValue>> entries) {
  AttachmentDictionary d;
  for (const auto& [k, v] : entries) d.emplace_back(k, v);
  return d;
}

TEST(FrameAttachmentsTest, DirtyRectangleListsAreReadLenientlyOrNotAtAll) {
  const double nan = std::nan("");
  const struct {
    const char* what;
    AttachmentValue value;
    std::optional<std::vector<Rect>> expected;
  } cases[] = {
      {"rectangles", AttachmentList{DisplayRect{1, 2, 3, 4}}, std::vector<Rect>{{{1, 2}, {3, 4}}}},
      {"empty list: nothing changed", AttachmentList{}, std::vector<Rect>{}},
      {"upper-case keys", AttachmentList{dictionary({{"X", 5.0}, {"Y", 6.0}, {"Width", 7.0}, {"Height", 8.0}})},
       std::vector<Rect>{{{5, 6}, {7, 8}}}},
      {"lower-case keys, integers",
       AttachmentList{dictionary({{"x", std::int64_t{1}}, {"y", std::int64_t{2}}, {"width", std::int64_t{30}},
                                  {"height", std::int64_t{40}}})},
       std::vector<Rect>{{{1, 2}, {30, 40}}}},
      {"null elements skipped", AttachmentList{AttachmentValue{}, DisplayRect{0, 0, 1, 1}},
       std::vector<Rect>{{{0, 0}, {1, 1}}}},
      {"one element of another kind", AttachmentList{DisplayRect{0, 0, 1, 1}, std::string("rect")}, std::nullopt},
      {"a key missing", AttachmentList{dictionary({{"x", 1.0}, {"y", 2.0}, {"width", 3.0}})}, std::nullopt},
      {"a number as text", AttachmentList{dictionary({{"x", 1.0}, {"y", 2.0}, {"width", 3.0}, {"height", std::string("4")}})},
       std::nullopt},
      {"non-finite width: the whole list unknown", AttachmentList{DisplayRect{0, 0, 10, 10}, DisplayRect{0, 0, nan, 1}},
       std::nullopt},
      {"infinite height", AttachmentList{DisplayRect{0, 0, 1, INFINITY}}, std::nullopt},
      {"not a list", DisplayRect{0, 0, 1, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AttachmentDictionary info;
    info.emplace_back(kFrameInfoDirtyRects, c.value);
    EXPECT_EQ(dirtyRects(sampleWith(info)), c.expected);
  }
  EXPECT_EQ(dirtyRects(CaptureSample{}), std::nullopt) << "no attachments";
}

TEST(FrameAttachmentsTest, EachFirstOccurrenceIsLoggedOnce) {
  // The flags live for the process; another test may have tripped them already, so only
  // "at most once" is checked here.
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    dirtyRects(sampleWith({}));
    AttachmentDictionary bad;
    bad.emplace_back(kFrameInfoDirtyRects, std::string("x"));
    dirtyRects(sampleWith(bad));
  }
  EXPECT_LE(log.count("dirtyRects key missing on complete frame"), 1u);
  EXPECT_LE(log.count("dirtyRects unparseable type="), 1u);
}

TEST(FrameAttachmentsTest, OnlyAnIntegerCompleteStatusMakesACompleteFrame) {
  const struct {
    AttachmentValue status;
    bool complete;
  } cases[] = {
      {std::int64_t{0}, true}, {std::int64_t{1}, false}, {0.0, false}, {std::string("0"), false}, {AttachmentValue{}, false}};
  for (const auto& c : cases) {
    AttachmentDictionary info;
    info.emplace_back(kFrameInfoStatus, c.status);
    EXPECT_EQ(isCompleteFrame(sampleWith(info)), c.complete);
  }
  EXPECT_FALSE(isCompleteFrame(sampleWith({})));
  EXPECT_FALSE(isCompleteFrame(CaptureSample{}));
}

TEST(FrameAttachmentsTest, DirtyTest) {
  const std::vector<Rect> some = {{{0, 0}, {10, 10}}, {{100, 100}, {5, 5}}};
  const struct {
    std::vector<Rect> rects;
    Rect area;
    bool touched;
  } cases[] = {
      {some, {{5, 5}, {10, 10}}, true},
      {some, {{20, 20}, {10, 10}}, false},
      {some, {{10, 0}, {5, 5}}, false},  // edges meet, no overlap
      {{}, {{0, 0}, {10, 10}}, false},
      {{}, {{0, 0}, {0, 10}}, true},  // an empty crop always counts as touched
      {{}, {{0, 0}, {10, -1}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(dirtyRectsTouch(c.rects, c.area), c.touched);
}

}  // namespace
}  // namespace tavrel
