#include "core/protocol/file_stream_framing.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/manual_scheduler.h"
#include "core/protocol/file_send_stream.h"
#include "core/protocol/tavrel_constants.h"
#include "tests/support/hex_bytes.h"

namespace tavrel {
namespace {

using testing::hexBytes;
using ReadError = FileStreamFraming::ReadError;
using Tag = FileStreamFraming::Tag;
using Chunk = FileStreamReader::Chunk;
using End = FileStreamReader::End;

const Uuid kTransfer = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

Bytes digestOf(std::size_t seed) { return Bytes(32, static_cast<std::uint8_t>(seed)); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FileStreamFraming, FrameLayouts) {
  const Bytes header = FileStreamFraming::header(kTransfer);
  ASSERT_EQ(header.size(), 17u);
  EXPECT_EQ(header[0], 0x38);
  EXPECT_EQ(FileStreamFraming::parseTransferID(ByteView(header).subspan(1)), kTransfer);

  EXPECT_EQ(FileStreamFraming::chunkFrame(asBytes("abc")), hexBytes("01 03000000 616263"));

  const Bytes digest = digestOf(7);
  EXPECT_EQ(FileStreamFraming::endFrame(digest), concat({Bytes{0x02}, digest}));
  for (std::size_t length : {0, 31, 33}) {
    EXPECT_EQ(FileStreamFraming::endFrame(Bytes(length, 1)), Bytes{0x03}) << length;
  }
}

TEST(FileStreamFraming, ParsersRefuseWhatCannotBeAHeaderTagOrLength) {
  EXPECT_EQ(FileStreamFraming::parseTag(hexBytes("02 ff 00")), Tag::end);
  EXPECT_EQ(FileStreamFraming::parseTag(hexBytes("01")), Tag::chunk);
  EXPECT_EQ(FileStreamFraming::parseTag(hexBytes("03")), Tag::abort);
  for (const char* bad : {"", "00", "04"}) {
    EXPECT_EQ(FileStreamFraming::parseTag(hexBytes(bad)), std::unexpected(ReadError::malformed)) << bad;
  }

  struct LengthCase {
    const char* hex;
    std::expected<std::uint32_t, ReadError> result;
  };
  const LengthCase lengths[] = {
      {"00000400", 262'144u},
      {"01000400", std::unexpected(ReadError::chunkTooLarge)},
      {"00000000", std::unexpected(ReadError::malformed)},
      {"000004", std::unexpected(ReadError::malformed)},
      {"0000040000", std::unexpected(ReadError::malformed)},
  };
  for (const auto& c : lengths) {
    EXPECT_EQ(FileStreamFraming::parseChunkLength(hexBytes(c.hex), TavrelConstants::fileChunkBytesP2P), c.result)
        << c.hex;
  }
  for (std::size_t size : {15, 17}) {
    EXPECT_EQ(FileStreamFraming::parseTransferID(Bytes(size, 0)), std::unexpected(ReadError::malformed));
  }
}

// A whole stream after its kind byte, with chunks "hello", 300 bytes and "!".
Bytes wholeStream(const Bytes& digest) {
  Bytes middle(300);
  for (std::size_t i = 0; i < middle.size(); ++i) middle[i] = static_cast<std::uint8_t>(i);
  return concat({Bytes(kTransfer.bytes.begin(), kTransfer.bytes.end()), FileStreamFraming::chunkFrame(asBytes("hello")),
                 FileStreamFraming::chunkFrame(middle), FileStreamFraming::chunkFrame(asBytes("!")),
                 FileStreamFraming::endFrame(digest)});
}

std::vector<FileStreamReader::Event> readAll(FileStreamReader& reader, ByteView bytes, std::size_t step) {
  std::vector<FileStreamReader::Event> events;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    auto out = reader.append(bytes.subspan(at, std::min(step, bytes.size() - at)));
    EXPECT_FALSE(out.error);
    for (auto& e : out.events) events.push_back(std::move(e));
  }
  return events;
}

TEST(FileStreamReader, ReadsChunksAtTheirOffsetsAndTheEndWhateverTheSlicing) {
  const Bytes digest = digestOf(9);
  const Bytes stream = wholeStream(digest);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(step);
    FileStreamReader reader(TavrelConstants::fileChunkBytesP2P);
    auto events = readAll(reader, stream, step);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<Chunk>(events[0]), (Chunk{kTransfer, 0, Bytes{'h', 'e', 'l', 'l', 'o'}}));
    EXPECT_EQ(std::get<Chunk>(events[1]).offset, 5u);
    EXPECT_EQ(std::get<Chunk>(events[1]).bytes.size(), 300u);
    EXPECT_EQ(std::get<Chunk>(events[2]), (Chunk{kTransfer, 305, Bytes{'!'}}));
    EXPECT_EQ(std::get<End>(events[3]), (End{kTransfer, digest}));
    EXPECT_TRUE(reader.isDone());
    // Closing a finished stream and bytes after its end change nothing.
    EXPECT_TRUE(reader.append(hexBytes("01 01000000 ff")).events.empty());
    EXPECT_TRUE(reader.close().events.empty());
  }
}

TEST(FileStreamReader, EveryWayAStreamStopsShortEndsItsTransferAsAnAbort) {
  const Bytes stream = wholeStream(digestOf(1));
  const std::size_t afterHeader = 16;
  const std::size_t afterFirstChunk = afterHeader + 10;
  struct Case {
    const char* name;
    Bytes bytes;
    bool closed;  // the stream ended (broke off) after these bytes
    std::size_t chunks;
    bool aborted;
    std::optional<ReadError> error;
  };
  const Case cases[] = {
      {"abort frame", concat({Bytes(stream.begin(), stream.begin() + afterFirstChunk), Bytes{0x03}}), false, 1, true,
       std::nullopt},
      {"broken off after the header", Bytes(stream.begin(), stream.begin() + afterHeader), true, 0, true, std::nullopt},
      {"broken off after a chunk", Bytes(stream.begin(), stream.begin() + afterFirstChunk), true, 1, true,
       std::nullopt},
      {"broken off inside a chunk", Bytes(stream.begin(), stream.begin() + afterFirstChunk + 100), true, 1, true,
       std::nullopt},
      {"broken off inside the digest", Bytes(stream.begin(), stream.end() - 1), true, 3, true, std::nullopt},
      {"broken off inside the header", Bytes(stream.begin(), stream.begin() + 15), true, 0, false, std::nullopt},
      {"unknown tag", concat({Bytes(stream.begin(), stream.begin() + afterHeader), Bytes{0x04}}), false, 0, true,
       ReadError::malformed},
      {"zero length", concat({Bytes(stream.begin(), stream.begin() + afterHeader), hexBytes("01 00000000")}), false, 0,
       true, ReadError::malformed},
      {"chunk over the limit", concat({Bytes(stream.begin(), stream.begin() + afterHeader), hexBytes("01 01000400")}),
       false, 0, true, ReadError::chunkTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileStreamReader reader(TavrelConstants::fileChunkBytesP2P);
    auto out = reader.append(c.bytes);
    EXPECT_EQ(out.error, c.error);
    if (c.closed) {
      auto closed = reader.close();
      for (auto& e : closed.events) out.events.push_back(std::move(e));
    }
    std::size_t chunks = 0;
    int ends = 0;
    for (const auto& e : out.events) {
      if (std::holds_alternative<Chunk>(e)) ++chunks;
      if (const auto* end = std::get_if<End>(&e)) {
        ++ends;
        EXPECT_EQ(end->transferID, kTransfer);
        EXPECT_TRUE(end->sha256.empty());
      }
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(ends, c.aborted ? 1 : 0);
    EXPECT_TRUE(reader.isDone());
    EXPECT_TRUE(reader.close().events.empty());  // ended once only
  }
}

// A peer-to-peer stream's bytes as a sink records them.
struct RecordingStream {
  Bytes bytes;
  bool closed = false;
  bool broken = false;
};

Task<bool> sendTo(std::shared_ptr<RecordingStream> stream, Bytes bytes) {
  if (stream->broken) co_return false;
  stream->bytes.insert(stream->bytes.end(), bytes.begin(), bytes.end());
  co_return true;
}

Task<void> closeStream(std::shared_ptr<RecordingStream> stream) {
  stream->closed = true;
  co_return;
}

FileSendStream framedOver(const std::shared_ptr<RecordingStream>& sink, std::int64_t chunkBytes) {
  return FileSendStream::framed(
      kTransfer, chunkBytes, [sink](Bytes b) { return sendTo(sink, std::move(b)); },
      [sink] { return closeStream(sink); });
}

Task<void> sendFile(FileSendStream stream, std::vector<Bytes> pieces, Bytes digest, std::vector<bool>* taken) {
  for (auto& piece : pieces) {
    const bool ok = co_await stream.write(ByteBuffer(std::move(piece)));
    taken->push_back(ok);
  }
  co_await stream.finish(std::move(digest));
}

Task<void> abortFile(FileSendStream stream) { co_await stream.abort(); }

Task<void> record(std::optional<Bytes>* out, Bytes digest) {
  *out = std::move(digest);
  co_return;
}

TEST(FileSendStream, FramedStreamCarriesWhatTheReaderReadsBack) {
  ManualScheduler scheduler;
  auto sink = std::make_shared<RecordingStream>();
  std::vector<bool> taken;
  const auto hash = crypto::sha256(asBytes("abcdef"));
  const Bytes digest(hash.begin(), hash.end());
  spawn(scheduler,
        sendFile(framedOver(sink, 4), {Bytes{'a', 'b', 'c'}, Bytes{'d', 'e', 'f'}, Bytes(5, 'x')}, digest, &taken));
  scheduler.runUntilIdle();

  EXPECT_EQ(taken, (std::vector<bool>{true, true, false}));  // 5 bytes is past the 4-byte chunk size
  EXPECT_TRUE(sink->closed);
  ASSERT_GT(sink->bytes.size(), 0u);
  EXPECT_EQ(sink->bytes[0], FileStreamFraming::streamKind);
  FileStreamReader reader(4);
  auto out = reader.append(ByteView(sink->bytes).subspan(1));
  ASSERT_EQ(out.events.size(), 3u);
  EXPECT_EQ(std::get<Chunk>(out.events[1]), (Chunk{kTransfer, 3, Bytes{'d', 'e', 'f'}}));
  EXPECT_EQ(std::get<End>(out.events[2]), (End{kTransfer, digest}));
}

TEST(FileSendStream, AbortFinishesWithAnEmptyDigestWhichTheStreamCarriesAsOneAbortByte) {
  ManualScheduler scheduler;
  auto sink = std::make_shared<RecordingStream>();
  spawn(scheduler, abortFile(framedOver(sink, TavrelConstants::fileChunkBytesP2P)));
  scheduler.runUntilIdle();
  EXPECT_EQ(sink->bytes, concat({FileStreamFraming::header(kTransfer), Bytes{0x03}}));
  EXPECT_TRUE(sink->closed);

  // The plain stream: abort is finish with an empty buffer.
  std::optional<Bytes> finishedWith;
  FileSendStream plain;
  plain.finish = [&finishedWith](Bytes digest) { return record(&finishedWith, std::move(digest)); };
  spawn(scheduler, abortFile(plain));
  scheduler.runUntilIdle();
  EXPECT_EQ(finishedWith, Bytes{});
}

}  // namespace
}  // namespace tavrel
