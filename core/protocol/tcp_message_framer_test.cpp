#include "core/protocol/tcp_message_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {
namespace {

Bytes body(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

Bytes frame(const Bytes& b) { return TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(b)); }

Bytes lengthWord(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TCPMessageFramer, BytesFedOneAtATimeYieldEachBodyOnceWhenItsLastByteArrives) {
  const std::vector<Bytes> bodies = {body(5, 1), Bytes{}, body(300, 9), body(1, 200)};
  Bytes stream;
  std::vector<std::size_t> lastByteOf;
  for (const auto& b : bodies) {
    const Bytes f = frame(b);
    stream.insert(stream.end(), f.begin(), f.end());
    lastByteOf.push_back(stream.size() - 1);
  }

  TCPMessageFramer framer(TavrelConstants::maxTCPFrameBytes);
  std::vector<ByteBuffer> received;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    auto out = framer.append(ByteView(&stream[i], 1));
    ASSERT_TRUE(out);
    const std::size_t completed = received.size();
    for (auto& b : *out) received.push_back(std::move(b));
    const bool expectOne = completed < lastByteOf.size() && lastByteOf[completed] == i;
    EXPECT_EQ(out->size(), expectOne ? 1u : 0u) << "at byte " << i;
  }
  // Bodies handed out earlier are untouched by every later append and compaction.
  ASSERT_EQ(received.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(received[i].toBytes(), bodies[i]);
  EXPECT_EQ(framer.bufferedByteCount(), 0u);
}

TEST(TCPMessageFramer, BuffersFromAConnectionYieldTheSameBodiesAndWholeFramesAreSlicesOfThem) {
  const std::vector<Bytes> bodies = {body(5, 1), Bytes{}, body(3000, 9), body(1, 200), body(70'000, 3), body(17, 5)};
  Bytes stream;
  for (const auto& b : bodies) {
    const Bytes f = frame(b);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Reads of every size, from single bytes (every frame cut) to the whole stream at once.
  for (const std::size_t readSize : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{1000},
                                     std::size_t{65'536}, stream.size()}) {
    SCOPED_TRACE(readSize);
    TCPMessageFramer framer(TavrelConstants::maxTCPFrameBytes);
    std::vector<ByteBuffer> received;
    std::size_t sliced = 0;
    for (std::size_t offset = 0; offset < stream.size(); offset += readSize) {
      const ByteBuffer read =
          ByteBuffer::copyOf(ByteView(stream).subspan(offset, std::min(readSize, stream.size() - offset)));
      auto out = framer.append(read);
      ASSERT_TRUE(out);
      for (auto& b : *out) {
        if (!b.empty() && b.data() >= read.data() && b.data() < read.data() + read.size()) ++sliced;
        received.push_back(std::move(b));
      }
    }
    ASSERT_EQ(received.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(received[i].toBytes(), bodies[i]) << "body " << i;
    EXPECT_EQ(framer.bufferedByteCount(), 0u);
    // Read whole, every non-empty body is a slice of the read: nothing was copied.
    if (readSize == stream.size()) {
      EXPECT_EQ(sliced, bodies.size() - 1);
    }
  }
  // The limit holds for a length word met inside a read as for one that was buffered.
  TCPMessageFramer limited(100);
  EXPECT_FALSE(limited.append(ByteBuffer(concat({frame(body(10, 1)), lengthWord(101)}))));
  TCPMessageFramer split(100);
  ASSERT_TRUE(split.append(ByteBuffer(Bytes{101, 0})));
  EXPECT_FALSE(split.append(ByteBuffer(Bytes{0, 0, 1})));
}

TEST(TCPMessageFramer, ChunkWithThreeAndAHalfFramesReturnsThreeThenTheFourthWithItsRest) {
  const Bytes a = body(10, 1), b = Bytes{}, c = body(64, 2), d = body(100, 3);
  const Bytes fourth = frame(d);
  const Bytes first = concat({frame(a), frame(b), frame(c), Bytes(fourth.begin(), fourth.begin() + 50)});

  TCPMessageFramer framer(1000);
  auto out = framer.append(first);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].toBytes(), a);
  EXPECT_TRUE((*out)[1].empty());
  EXPECT_EQ((*out)[2].toBytes(), c);

  auto rest = framer.append(ByteView(fourth).subspan(50));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].toBytes(), d);
}

TEST(TCPMessageFramer, LengthWordIsCheckedAgainstTheLimitBeforeItsBodyArrives) {
  struct Case {
    std::int64_t limit;
    std::uint32_t announced;
    bool refused;
  };
  const Case cases[] = {
      {16'777'216, 16'777'216, false},  // exactly the limit
      {16'777'216, 16'777'217, true},
      {16'777'216, 0xFFFF'FFFF, true},  // compared unsigned, reported as announced
      {0, 0, false},
      {0, 1, true},
      {4'294'967'295, 0xFFFF'FFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " announced " << c.announced);
    TCPMessageFramer framer(c.limit);
    // Only the length word: no body byte has arrived.
    auto out = framer.append(lengthWord(c.announced));
    if (c.refused) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), TavrelProtocolError::frameTooLarge(c.announced));
    } else {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->size(), c.announced == 0 ? 1u : 0u);
    }
  }
}

TEST(TCPMessageFramer, RefusalDeliversNothingOfTheCallEvenBodiesCompletedBeforeIt) {
  TCPMessageFramer framer(8);
  auto out = framer.append(concat({frame(body(3, 1)), lengthWord(9)}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), TavrelProtocolError::frameTooLarge(9));
}

TEST(TCPMessageFramer, FileLaneLimitIsRaisedAfterTheHello) {
  TCPMessageFramer framer(TavrelConstants::fileLaneHelloMaxBytes);
  auto hello = framer.append(frame(body(256, 4)));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->size(), 1u);

  TCPMessageFramer tooLong(TavrelConstants::fileLaneHelloMaxBytes);
  auto refused = tooLong.append(frame(body(257, 4)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TavrelProtocolError::frameTooLarge(257));

  framer.setMaxFrameBytes(TavrelConstants::fileLaneMaxFrameBytes);
  const Bytes big = body(static_cast<std::size_t>(TavrelConstants::fileLaneMaxFrameBytes), 5);
  auto data = framer.append(frame(big));
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 1u);
  EXPECT_EQ((*data)[0].toBytes(), big);
  auto over = framer.append(lengthWord(static_cast<std::uint32_t>(TavrelConstants::fileLaneMaxFrameBytes + 1)));
  EXPECT_FALSE(over);
}

TEST(TCPMessageFramer, ConsumedBytesAreShiftedOutOnlyPastTheThresholdAndThePartialFrameSurvives) {
  TCPMessageFramer framer(TavrelConstants::maxTCPFrameBytes);
  const Bytes small = frame(body(996, 1));  // 1000 bytes a frame
  const Bytes partialFrame = frame(body(500, 2));
  const ByteView partial = ByteView(partialFrame).first(200);

  // Ten frames and a partial: the consumed 10,000 bytes stay in place for now.
  Bytes burst;
  for (int i = 0; i < 10; ++i) burst.insert(burst.end(), small.begin(), small.end());
  burst.insert(burst.end(), partial.begin(), partial.end());
  auto out = framer.append(burst);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 10u);
  EXPECT_EQ(framer.readOffset(), 10'000u);

  // Past 65,536 consumed bytes the partial frame moves to the front.
  framer.reset();
  burst.clear();
  for (int i = 0; i < 70; ++i) burst.insert(burst.end(), small.begin(), small.end());
  burst.insert(burst.end(), partial.begin(), partial.end());
  out = framer.append(burst);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 70u);
  EXPECT_EQ(framer.readOffset(), 0u);
  EXPECT_EQ(framer.bufferedByteCount(), 200u);

  auto rest = framer.append(ByteView(partialFrame).subspan(200));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].toBytes(), body(500, 2));
  EXPECT_EQ(framer.bufferedByteCount(), 0u);
}

TEST(TCPMessageFramer, ResetForgetsAPartialFrameButKeepsTheLimit) {
  TCPMessageFramer framer(100);
  ASSERT_TRUE(framer.append(ByteView(frame(body(50, 1))).first(20)));
  framer.reset();
  EXPECT_EQ(framer.bufferedByteCount(), 0u);
  auto out = framer.append(frame(body(7, 3)));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].toBytes(), body(7, 3));
  EXPECT_FALSE(framer.append(lengthWord(101)));
}

TEST(TCPMessageFramer, ALargeFrameGatheredOverManyReadsLeavesNoLargeBufferBehind) {
  constexpr auto limit = static_cast<std::size_t>(TavrelConstants::maxTCPFrameBytes);
  const Bytes big = frame(body(limit, 9));
  const Bytes next = frame(body(300, 4));
  for (const bool fromConnection : {true, false}) {
    TCPMessageFramer framer(TavrelConstants::maxTCPFrameBytes);
    std::vector<ByteBuffer> bodies;
    // Reads as a connection delivers them; the last one carries the start of the next frame.
    const Bytes stream = concat({big, Bytes(next.begin(), next.begin() + 100)});
    for (std::size_t at = 0; at < stream.size(); at += 65'536) {
      const std::size_t n = std::min<std::size_t>(65'536, stream.size() - at);
      auto out = fromConnection ? framer.append(ByteBuffer(Bytes(stream.begin() + at, stream.begin() + at + n)))
                                : framer.append(ByteView(stream).subspan(at, n));
      ASSERT_TRUE(out);
      bodies.insert(bodies.end(), out->begin(), out->end());
    }
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].size(), limit);
    EXPECT_TRUE(bodies[0].toBytes() == body(limit, 9));
    EXPECT_LE(framer.bufferCapacity(), TCPMessageFramer::retainedCapacity) << "fromConnection=" << fromConnection;
    // The frame begun behind it is intact.
    auto rest = framer.append(ByteView(next).subspan(100));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ((*rest)[0].toBytes(), body(300, 4));
  }
}

}  // namespace
}  // namespace tavrel
