#include "core/protocol/udp_video_framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/logging/tavrel_log_tee.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {
namespace {

constexpr std::int64_t kDatagram = TavrelConstants::udpFragmentPayloadCapacity;

Bytes body(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return out;
}

std::uint64_t logMark() {
  auto lines = TavrelLogTee::read(0, -1e12).lines;
  return lines.empty() ? 0 : lines.back().seq;
}

std::vector<std::string> logLinesSince(std::uint64_t mark) {
  std::vector<std::string> out;
  for (auto& line : TavrelLogTee::read(mark, -1e12).lines) out.push_back(std::move(line.text));
  return out;
}

std::optional<UDPFragment> parse(const ByteBuffer& datagram, std::uint8_t marker, bool desk) {
  return desk ? UDPVideoFraming::parseDeskHeader(datagram, marker) : UDPVideoFraming::parseHeader(datagram, marker);
}

TEST(UDPVideoFraming, FragmentsParseBackAndJoinToTheBody) {
  struct Case {
    std::size_t bodySize;
    std::optional<std::uint16_t> desk;
    std::size_t datagrams;
  };
  const Case cases[] = {
      {1442, std::nullopt, 1},  // exactly one chunk
      {1443, std::nullopt, 2},  // one byte over: the second carries one byte
      {1440, 3, 1},
      {1441, 3, 2},
      {100'000, std::nullopt, 70},
      {100'000, 0xBEEF, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bodySize << " B, desk " << (c.desk ? int(*c.desk) : -1));
    const Bytes message = body(c.bodySize);
    const std::uint8_t marker = c.desk ? TavrelConstants::udpDeskVideoMarker : TavrelConstants::udpVideoMarker;
    auto datagrams = UDPVideoFraming::fragment(message, true, 0xA1B2C3D4, marker, c.desk, kDatagram);
    ASSERT_TRUE(datagrams);
    ASSERT_EQ(datagrams->size(), c.datagrams);

    Bytes joined;
    for (std::size_t i = 0; i < datagrams->size(); ++i) {
      const ByteBuffer& d = (*datagrams)[i];
      if (i + 1 < datagrams->size()) {
        EXPECT_EQ(d.size(), static_cast<std::size_t>(kDatagram));
      }
      auto fragment = parse(d, marker, c.desk.has_value());
      ASSERT_TRUE(fragment);
      EXPECT_EQ(fragment->frameSequence, 0xA1B2C3D4u);
      EXPECT_EQ(fragment->fragIndex, i);
      EXPECT_EQ(fragment->totalFragments, c.datagrams);
      EXPECT_TRUE(fragment->isKeyFrame);
      if (c.desk) {
        EXPECT_EQ(fragment->desk, *c.desk);
      }
      joined.insert(joined.end(), fragment->payload.begin(), fragment->payload.end());
    }
    EXPECT_EQ(joined, message);
  }
}

TEST(UDPVideoFraming, PartsAreTheSameDatagramsWithPayloadsSlicedFromTheBody) {
  struct Case {
    std::size_t bodySize;
    std::optional<std::uint16_t> desk;
    std::int64_t datagramSize;
  };
  for (const auto& c : std::vector<Case>{{0, std::nullopt, 1452},
                                         {1442, std::nullopt, 1452},
                                         {1443, std::nullopt, 1452},
                                         {100'000, 7, 1452},
                                         {5, std::nullopt, 3}}) {
    SCOPED_TRACE(c.bodySize);
    const ByteBuffer message(body(c.bodySize));
    const auto datagrams =
        UDPVideoFraming::fragment(message.view(), true, 42, TavrelConstants::udpVideoMarker, c.desk, c.datagramSize);
    const auto parts = UDPVideoFraming::fragmentParts(message, true, 42, TavrelConstants::udpVideoMarker, c.desk,
                                                      c.datagramSize);
    ASSERT_TRUE(datagrams && parts);
    ASSERT_EQ(parts->size(), datagrams->size());
    for (std::size_t i = 0; i < parts->size(); ++i) {
      Bytes joined = (*parts)[i].header.toBytes();
      const Bytes payload = (*parts)[i].payload.toBytes();
      joined.insert(joined.end(), payload.begin(), payload.end());
      EXPECT_EQ(joined, (*datagrams)[i].toBytes()) << "datagram " << i;
      if (!(*parts)[i].payload.empty()) {
        EXPECT_GE((*parts)[i].payload.data(), message.data());
        EXPECT_LE((*parts)[i].payload.data() + (*parts)[i].payload.size(), message.data() + message.size());
      }
    }
  }
}

TEST(UDPVideoFraming, HeaderBytesAreLittleEndianInTheirPlaces) {
  const Bytes message = {0xAA, 0xBB};
  auto plain = UDPVideoFraming::fragment(message, false, 0x01020304, 255, std::nullopt, kDatagram);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0].toBytes(), (Bytes{255, 4, 3, 2, 1, 0, 0, 1, 0, 0, 0xAA, 0xBB}));
  auto desk = UDPVideoFraming::fragment(message, true, 0x01020304, 249, 0x0506, kDatagram);
  ASSERT_TRUE(desk);
  EXPECT_EQ((*desk)[0].toBytes(), (Bytes{249, 6, 5, 4, 3, 2, 1, 0, 0, 1, 0, 1, 0xAA, 0xBB}));
}

TEST(UDPVideoFraming, EmptyBodyAndTinyDatagramSizes) {
  // An empty body is one bare header, which a receiver refuses as carrying nothing.
  auto empty = UDPVideoFraming::fragment({}, false, 1, 255, std::nullopt, kDatagram);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].size(), 10u);
  EXPECT_FALSE(UDPVideoFraming::parseHeader((*empty)[0], 255));
  auto emptyDesk = UDPVideoFraming::fragment({}, false, 1, 249, 2, kDatagram);
  ASSERT_TRUE(emptyDesk);
  EXPECT_EQ((*emptyDesk)[0].size(), 12u);

  // A datagram size not above the header still carries one body byte each.
  for (std::int64_t size : {-5, 0, 10, 11}) {
    auto datagrams = UDPVideoFraming::fragment(body(5), false, 1, 255, std::nullopt, size);
    ASSERT_TRUE(datagrams);
    ASSERT_EQ(datagrams->size(), 5u) << size;
    for (const auto& d : *datagrams) EXPECT_EQ(d.size(), 11u);
  }
}

TEST(UDPVideoFraming, PastWhatAReceiverAcceptsIsLoggedAndPastWhatAHeaderCountsIsRefused) {
  // One body byte a datagram makes the counts easy to reach.
  const std::uint64_t mark = logMark();
  auto accepted = UDPVideoFraming::fragment(body(8192), false, 1, 255, std::nullopt, 11);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->size(), 8192u);
  EXPECT_TRUE(logLinesSince(mark).empty());

  auto logged = UDPVideoFraming::fragment(body(8193), false, 1, 255, std::nullopt, 11);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->size(), 8193u);
  EXPECT_EQ(logLinesSince(mark),
            std::vector<std::string>{"Tavrel: UDP message of 8193 B needs 8193 fragments, past the 8192 a receiver accepts"});

  auto largest = UDPVideoFraming::fragment(body(65'535), false, 1, 255, std::nullopt, 11);
  ASSERT_TRUE(largest);
  ASSERT_EQ(largest->size(), 65'535u);
  auto last = UDPVideoFraming::parseHeader(largest->back(), 255);
  EXPECT_FALSE(last);  // past 8192: receivers refuse it, but the header is not corrupt
  EXPECT_EQ(largest->back()[5] | largest->back()[6] << 8, 65'534);

  const std::uint64_t beforeRefusal = logMark();
  auto refused = UDPVideoFraming::fragment(body(65'536), false, 1, 255, std::nullopt, 11);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), UDPVideoFraming::FragmentError::tooManyFragments);
  EXPECT_EQ(logLinesSince(beforeRefusal),
            std::vector<std::string>{
                "Tavrel: UDP message of 65536 B needs 65536 fragments, past the 65535 a header can count; not sent"});
}

TEST(UDPVideoFraming, ParseRefusesMalformedDatagrams) {
  auto make = [](std::uint8_t marker, std::uint16_t index, std::uint16_t total, std::uint8_t flags,
                 std::size_t payload) {
    Bytes d = {marker, 1, 0, 0, 0, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
               static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8), flags};
    d.resize(d.size() + payload, 0x55);
    return ByteBuffer(std::move(d));
  };
  struct Case {
    const char* name;
    ByteBuffer datagram;
    bool parses;
    bool keyFrame;
  };
  const Case cases[] = {
      {"smallest", make(255, 0, 1, 0, 1), true, false},
      {"no payload byte", make(255, 0, 1, 0, 0), false, false},
      {"other marker", make(254, 0, 1, 0, 1), false, false},
      {"count 0", make(255, 0, 0, 0, 1), false, false},
      {"last of 8192", make(255, 8191, 8192, 0, 1), true, false},
      {"count 8193", make(255, 0, 8193, 0, 1), false, false},
      {"index equals count", make(255, 3, 3, 0, 1), false, false},
      {"flags 2 is a key frame", make(255, 0, 1, 2, 1), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fragment = UDPVideoFraming::parseHeader(c.datagram, 255);
    ASSERT_EQ(fragment.has_value(), c.parses);
    if (fragment) {
      EXPECT_EQ(fragment->isKeyFrame, c.keyFrame);
      EXPECT_EQ(fragment->payload.size(), c.datagram.size() - 10);
    }
  }
  // The desk layout needs 13 bytes.
  EXPECT_FALSE(UDPVideoFraming::parseDeskHeader(ByteBuffer(Bytes{249, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}), 249));
  EXPECT_TRUE(UDPVideoFraming::parseDeskHeader(ByteBuffer(Bytes{249, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 9}), 249));
}

TEST(UDPVideoFraming, IsNewerAroundTheWrapAndHalfTheSequenceSpace) {
  struct Case {
    std::uint32_t a, b;
    bool newer;
  };
  const Case cases[] = {
      {0, 4'294'967'295u, true},  // across the wrap
      {4'294'967'295u, 0, false},
      {5, 5, false},
      {6, 5, true},
      {2'147'483'646u, 0, true},  // the farthest ahead that still counts
      {2'147'483'647u, 0, false},
      {2'147'483'648u, 0, false},
      {0, 2'147'483'647u, false},  // neither is newer at distance 2^31 - 1 ...
      {0, 2'147'483'648u, false},  // ... nor at 2^31
      {0, 2'147'483'649u, false},
      {0, 2'147'483'650u, true},
      {100, 2'147'483'750u, true},
  };
  for (const auto& c : cases) EXPECT_EQ(UDPVideoFraming::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace tavrel
