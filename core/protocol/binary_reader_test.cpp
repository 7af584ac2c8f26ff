#include "core/protocol/binary_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>

#include "core/protocol/binary_writer.h"
#include "tests/support/wire_bytes.h"

namespace tavrel {
namespace {

using testing::hexBytes;
using testing::hexString;

BinaryReader readerOf(const Bytes& bytes) { return BinaryReader(ByteBuffer(Bytes(bytes))); }

TEST(BinaryWriter, PrimitivesAreLittleEndianWithCountedTexts) {
  struct Case {
    const char* name;
    void (*write)(BinaryWriter&);
    const char* expected;
  };
  const Case cases[] = {
      {"f64 1.0", [](BinaryWriter& w) { w.writeDouble(1.0); }, "00 00 00 00 00 00 F0 3F"},
      {"i32 -1", [](BinaryWriter& w) { w.writeInt32(-1); }, "FF FF FF FF"},
      {"i32 from a 64-bit field", [](BinaryWriter& w) { w.writeInt32Checked(-2); }, "FE FF FF FF"},
      {"u16", [](BinaryWriter& w) { w.writeUInt16(0x1234); }, "34 12"},
      {"u64", [](BinaryWriter& w) { w.writeUInt64(0x0102030405060708); }, "08 07 06 05 04 03 02 01"},
      {"bool", [](BinaryWriter& w) { w.writeBool(true); }, "01"},
      {"empty text", [](BinaryWriter& w) { w.writeString(""); }, "00 00 00 00"},
      {"UTF-8 text", [](BinaryWriter& w) { w.writeString("\xC3\xA9!"); }, "03 00 00 00 C3 A9 21"},
      {"data", [](BinaryWriter& w) { w.writeData(hexBytes("AA BB")); }, "02 00 00 00 AA BB"},
      {"raw", [](BinaryWriter& w) { w.writeRaw(hexBytes("AA BB")); }, "AA BB"},
      {"uuid", [](BinaryWriter& w) { w.writeUuid(Uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}); },
       "10 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryWriter writer;
    c.write(writer);
    EXPECT_EQ(hexString(writer.finalize()), c.expected);
  }
}

TEST(BinaryReader, ReadsBackWhatTheWriterWrote) {
  BinaryWriter w;
  w.writeInt32(-1);
  w.writeDouble(std::numeric_limits<double>::quiet_NaN());
  w.writeDouble(-std::numeric_limits<double>::infinity());
  w.writeString("Wi\xE2\x80\x91" "Fi");
  w.writeUInt64(std::numeric_limits<std::uint64_t>::max());
  w.writeUInt8(7);  // any non-zero byte is true
  auto r = readerOf(w.finalize());

  EXPECT_EQ(r.readInt32().value(), -1);
  EXPECT_TRUE(std::isnan(r.readDouble().value()));
  EXPECT_EQ(r.readDouble().value(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.readString().value(), "Wi\xE2\x80\x91" "Fi");
  EXPECT_EQ(r.readUInt64().value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(r.readBool().value());
  EXPECT_EQ(r.remainingByteCount(), 0u);
}

TEST(BinaryReader, ShortReadFailsAndLeavesThePositionAlone) {
  auto r = readerOf(hexBytes("01 02 03"));
  EXPECT_EQ(r.readUInt32().error(), TavrelProtocolError::insufficientData());
  EXPECT_EQ(r.remainingByteCount(), 3u);
  EXPECT_EQ(r.readUInt16().value(), 0x0201);

  // A count that the input cannot back fails before anything is copied, and leaves the
  // count unread.
  auto counted = readerOf(hexBytes("FF FF FF FF 41"));
  EXPECT_EQ(counted.readString().error(), TavrelProtocolError::insufficientData());
  EXPECT_EQ(counted.readData().error(), TavrelProtocolError::insufficientData());
  EXPECT_EQ(counted.readDataNoCopy().error(), TavrelProtocolError::insufficientData());
  EXPECT_EQ(counted.remainingByteCount(), 5u);

  auto raw = readerOf(hexBytes("01 02"));
  EXPECT_EQ(raw.readRaw(-1).error(), TavrelProtocolError::insufficientData());
  EXPECT_EQ(raw.readRaw(3).error(), TavrelProtocolError::insufficientData());
  EXPECT_EQ(raw.readRaw(2).value(), hexBytes("01 02"));
}

TEST(BinaryReader, UuidNeedsExactlySixteenBytes) {
  for (std::uint32_t length : {15u, 17u}) {
    SCOPED_TRACE(length);
    Bytes bytes(4 + 17, 0xAB);
    std::copy_n(testing::u32(length).begin(), 4, bytes.begin());
    auto r = readerOf(bytes);
    EXPECT_EQ(r.readUuid().error(), TavrelProtocolError::insufficientData());
  }
  Bytes sixteen(20, 0x5A);
  std::copy_n(testing::u32(16).begin(), 4, sixteen.begin());
  EXPECT_EQ(readerOf(sixteen).readUuid().value().bytes[15], 0x5A);
}

TEST(BinaryReader, NoCopyReadsShareTheInputStorage) {
  const ByteBuffer input(hexBytes("02 00 00 00 AA BB CC DD"));
  BinaryReader r(input);
  const ByteBuffer data = r.readDataNoCopy().value();
  EXPECT_EQ(data.data(), input.data() + 4);
  EXPECT_EQ(data.toBytes(), hexBytes("AA BB"));
  const ByteBuffer rest = r.readRemainingNoCopy();
  EXPECT_EQ(rest.data(), input.data() + 6);
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_EQ(r.remainingByteCount(), 0u);
  EXPECT_TRUE(r.readRemainingNoCopy().empty());
}

TEST(BinaryReader, RefusesTextThatIsNotUTF8) {
  struct Case {
    const char* name;
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "41 42", true},
      {"two-byte form", "C3 A9", true},
      {"three-byte form", "E2 80 91", true},
      {"four-byte form", "F0 9F 98 80", true},
      {"highest code point", "F4 8F BF BF", true},
      {"bad continuation", "C3 28", false},
      {"lone continuation", "80", false},
      {"overlong two-byte", "C0 AF", false},
      {"overlong three-byte", "E0 80 AF", false},
      {"overlong four-byte", "F0 80 80 AF", false},
      {"surrogate", "ED A0 80", false},
      {"above U+10FFFF", "F4 90 80 80", false},
      {"cut short", "E2 80", false},
      {"invalid lead", "FF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes text = hexBytes(c.bytes);
    EXPECT_EQ(isValidUTF8(text), c.valid);
    auto r = readerOf(testing::blob(text));
    const auto read = r.readString();
    EXPECT_EQ(read.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(read.error(), TavrelProtocolError::invalidString());
      EXPECT_EQ(r.remainingByteCount(), 4 + text.size());
    }
  }
}

TEST(BinaryWriter, RecyclingKeepsTheStorageAndDropsTheBytes) {
  Bytes buffer(4096, 0xEE);
  const auto* storage = buffer.data();
  auto writer = BinaryWriter::recycling(std::move(buffer), 100);
  writer.writeUInt8(1);
  const Bytes out = writer.finalize();
  EXPECT_EQ(out, hexBytes("01"));
  EXPECT_EQ(out.data(), storage);
}

}  // namespace
}  // namespace tavrel
