#include "platform/video/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavrel {
namespace {

TEST(PixelBufferTest, PlanesHaveTheLayoutsTheirFormatsDescribe) {
  struct Case {
    PixelFormat format;
    int width, height;
    std::vector<std::pair<int, int>> planes;  // row bytes, rows
  };
  for (const Case& c : std::vector<Case>{
           {PixelFormat::nv12, 640, 360, {{640, 360}, {640, 180}}},
           {PixelFormat::nv12, 7, 5, {{7, 5}, {8, 3}}},
           {PixelFormat::nv12, 1, 1, {{1, 1}, {2, 1}}},
           {PixelFormat::i420, 640, 360, {{640, 360}, {320, 180}, {320, 180}}},
           {PixelFormat::i420, 9, 3, {{9, 3}, {5, 2}, {5, 2}}},
       }) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.format) << " " << c.width << "x" << c.height);
    auto buffer = PixelBuffer::make(c.format, c.width, c.height);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(buffer->planeCount(), static_cast<int>(c.planes.size()));
    for (int i = 0; i < buffer->planeCount(); ++i) {
      EXPECT_EQ(buffer->planeRowBytes(i), c.planes[static_cast<std::size_t>(i)].first);
      EXPECT_EQ(buffer->planeHeight(i), c.planes[static_cast<std::size_t>(i)].second);
      EXPECT_GE(buffer->stride(i), buffer->planeRowBytes(i));
      EXPECT_EQ(buffer->stride(i) % 64, 0);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->plane(i)) % 64, 0u);
      // Writing every row of every plane in full stays inside the allocation (the sanitiser
      // would object) and does not overlap another plane.
      for (int row = 0; row < buffer->planeHeight(i); ++row) {
        std::memset(buffer->plane(i) + static_cast<std::ptrdiff_t>(row) * buffer->stride(i), 10 + i,
                    static_cast<std::size_t>(buffer->planeRowBytes(i)));
      }
    }
    for (int i = 0; i < buffer->planeCount(); ++i) {
      const int lastRow = buffer->planeHeight(i) - 1;
      EXPECT_EQ(buffer->plane(i)[static_cast<std::ptrdiff_t>(lastRow) * buffer->stride(i)], 10 + i);
    }
  }
  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 10}, {10, 0}, {-2, 4}, {PixelBuffer::kMaxSide + 1, 2}}) {
    EXPECT_FALSE(PixelBuffer::make(PixelFormat::nv12, w, h)) << w << "x" << h;
  }
}

TEST(PixelBufferTest, FillPaintsEveryPlaneInItsOwnLayout) {
  auto nv12 = PixelBuffer::make(PixelFormat::nv12, 5, 3);
  nv12->fill(16, 100, 200);
  EXPECT_EQ(nv12->plane(0)[4], 16);
  EXPECT_EQ(nv12->plane(0)[2 * nv12->stride(0) + 4], 16);
  for (int x = 0; x < 6; x += 2) {
    EXPECT_EQ(nv12->plane(1)[nv12->stride(1) + x], 100);
    EXPECT_EQ(nv12->plane(1)[nv12->stride(1) + x + 1], 200);
  }
  auto i420 = PixelBuffer::make(PixelFormat::i420, 5, 3);
  i420->fill(16, 100, 200);
  EXPECT_EQ(i420->plane(1)[i420->stride(1) + 2], 100);
  EXPECT_EQ(i420->plane(2)[i420->stride(2) + 2], 200);
}

TEST(PixelBufferTest, WrapSharesMemoryAndKeepsItsOwnerAlive) {
  auto memory = std::make_shared<std::vector<std::uint8_t>>(128 * 6 + 128 * 3);
  std::array<std::uint8_t*, 3> planes{memory->data(), memory->data() + 128 * 6, nullptr};
  {
    auto wrapped = PixelBuffer::wrap(PixelFormat::nv12, 100, 6, planes, {128, 128, 0}, memory);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->plane(0), memory->data());
    EXPECT_EQ(memory.use_count(), 2);
  }
  EXPECT_EQ(memory.use_count(), 1);
  EXPECT_FALSE(PixelBuffer::wrap(PixelFormat::nv12, 100, 6, planes, {99, 128, 0}, memory));  // stride too short
  EXPECT_FALSE(PixelBuffer::wrap(PixelFormat::i420, 100, 6, planes, {128, 128, 128}, memory));  // no third plane
}

TEST(PixelBufferPoolTest, ReusesTheNewestIdleBufferOfItsLayoutOnly) {
  PixelBufferPool pool(PixelFormat::nv12, 64, 32, 2);
  auto a = pool.take();
  auto b = pool.take();
  ASSERT_TRUE(a && b);
  PixelBuffer* newest = b.get();
  EXPECT_TRUE(pool.give(std::move(a)));
  EXPECT_TRUE(pool.give(std::move(b)));
  EXPECT_EQ(pool.take().get(), newest);

  EXPECT_FALSE(pool.give(PixelBuffer::make(PixelFormat::nv12, 64, 30)));  // another size
  EXPECT_FALSE(pool.give(PixelBuffer::make(PixelFormat::i420, 64, 32)));  // another layout
  auto shared = pool.take();
  auto stillHeld = shared;
  EXPECT_FALSE(pool.give(std::move(shared)));  // someone still reads it

  EXPECT_EQ(pool.prefill(10), 2u);  // never past the capacity
  EXPECT_FALSE(pool.give(PixelBuffer::make(PixelFormat::nv12, 64, 32)));
}

}  // namespace
}  // namespace tavrel
