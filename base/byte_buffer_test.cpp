#include "base/byte_buffer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tavrel {
namespace {

Bytes counting(std::size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

ByteBuffer drafted(ByteView content) {
  ByteBuffer::Draft draft(content.size());
  std::copy(content.begin(), content.end(), draft.bytes().begin());
  return std::move(draft).finish();
}

TEST(ByteBufferDraft, FinishesIntoTheBytesWrittenAndLeavesTheDraftEmpty) {
  const Bytes content = counting(300);
  ByteBuffer::Draft draft(content.size());
  ASSERT_EQ(draft.size(), 300u);
  ASSERT_EQ(draft.bytes().size(), 300u);
  std::copy(content.begin(), content.end(), draft.bytes().begin());
  const std::uint8_t* written = draft.bytes().data();

  const ByteBuffer buffer = std::move(draft).finish();
  EXPECT_EQ(buffer.size(), 300u);
  EXPECT_EQ(buffer.data(), written);  // handed over, not copied
  EXPECT_EQ(buffer.toBytes(), content);
  EXPECT_EQ(draft.size(), 0u);
  EXPECT_TRUE(draft.bytes().empty());
}

TEST(ByteBufferDraft, AnEmptyDraftMakesAnEmptyBuffer) {
  ByteBuffer::Draft draft(0);
  const ByteBuffer buffer = std::move(draft).finish();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer, ByteBuffer());
  EXPECT_EQ(buffer, ByteBuffer(Bytes{}));
  EXPECT_TRUE(buffer.slice(0, 4).empty());
}

// Equality is by content, whichever storage holds it, and slices compare as their windows.
TEST(ByteBufferDraft, ComparesByContentWithVectorBackedBuffers) {
  const Bytes content = counting(64);
  const ByteBuffer fromDraft = drafted(content);
  const ByteBuffer fromVector{Bytes(content)};
  EXPECT_EQ(fromDraft, fromVector);
  EXPECT_EQ(fromDraft.slice(10, 20), fromVector.slice(10, 20));
  EXPECT_EQ(fromDraft.slice(10, 20), ByteBuffer::copyOf(ByteView(content).subspan(10, 20)));
  EXPECT_FALSE(fromDraft.slice(10, 20) == fromVector.slice(11, 20));
  EXPECT_FALSE(fromDraft == fromVector.slice(0, 63));
}

TEST(ByteBufferDraft, SlicesShareTheStorageAndClampToIt) {
  const ByteBuffer buffer = drafted(counting(100));
  struct Case {
    std::size_t offset, count, size;
    std::uint8_t first;
  };
  const Case cases[] = {
      {0, 100, 100, 0}, {30, 10, 10, 30}, {90, 50, 10, 90}, {100, 5, 0, 0}, {150, 5, 0, 0}, {5, SIZE_MAX, 95, 5},
  };
  for (const Case& c : cases) {
    const ByteBuffer slice = buffer.slice(c.offset, c.count);
    EXPECT_EQ(slice.size(), c.size) << c.offset << "+" << c.count;
    if (c.size == 0) continue;
    EXPECT_EQ(slice.data(), buffer.data() + c.offset);
    EXPECT_EQ(slice[0], c.first);
  }
  // A slice of a slice is a window onto the same storage.
  const ByteBuffer inner = buffer.slice(20, 50).slice(5, 10);
  EXPECT_EQ(inner.data(), buffer.data() + 25);
  EXPECT_EQ(inner.toBytes(), Bytes({25, 26, 27, 28, 29, 30, 31, 32, 33, 34}));
}

// The storage lives as long as any slice of it: the sanitizer build catches a read of freed
// bytes here.
TEST(ByteBufferDraft, StorageOutlivesTheBufferAndTheDraftThroughItsSlices) {
  ByteBuffer tail;
  ByteBuffer copy;
  {
    ByteBuffer::Draft draft(4096);
    std::fill(draft.bytes().begin(), draft.bytes().end(), std::uint8_t{0xA5});
    ByteBuffer whole = std::move(draft).finish();
    tail = whole.slice(4000);
    copy = whole;
  }
  copy = ByteBuffer();
  ASSERT_EQ(tail.size(), 96u);
  EXPECT_EQ(tail.toBytes(), Bytes(96, 0xA5));
}

TEST(ByteBuffer, VectorBackedBufferKeepsItsBytesWithoutCopying) {
  Bytes content = counting(50);
  const std::uint8_t* original = content.data();
  const ByteBuffer buffer(std::move(content));
  EXPECT_EQ(buffer.data(), original);
  EXPECT_EQ(buffer.size(), 50u);
  EXPECT_EQ(buffer.slice(49).toBytes(), Bytes({49}));
}

}  // namespace
}  // namespace tavrel
