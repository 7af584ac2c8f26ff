#include "core/logging/session_log_pieces.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "base/crypto/sha256.h"
#include "core/logging/lzfse.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using AssemblyError = SessionLogPieces::AssemblyError;
using Delivered = SessionLogPieces::Delivered;
using FileError = SessionLogPieces::FileError;
using Encoding = SessionLogPiece::Encoding;

void write(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes digestOf(const Bytes& bytes) {
  const auto sum = crypto::sha256(bytes);
  return Bytes(sum.begin(), sum.end());
}

Bytes pieceRandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A log that repeats one line with a counter: highly repetitive, as real logs are.
Bytes repetitiveLog(std::size_t n) {
  std::string text;
  for (int i = 0; text.size() < n; ++i)
    text += "10:00:0" + std::to_string(i % 10) + ".123  TavrelMac:encoder frame sent bytes=4096\n";
  text.resize(n);
  return Bytes(text.begin(), text.end());
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count = SIZE_MAX) {
  count = std::min(count, bytes.size() - from);
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// "sessionlog-" + an upper-case random UUID + ".lzfse".
bool isPayloadName(const std::string& name) {
  if (!name.starts_with("sessionlog-") || !name.ends_with(".lzfse")) return false;
  const std::string uuid = name.substr(11, name.size() - 11 - 6);
  if (uuid.size() != 36 || uuid[14] != '4') return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[i])) || std::islower(uuid[i])) return false;
  }
  return true;
}

std::size_t filesIn(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(SessionLogPieces, SendFromCutsOnlyAtAPrefixSettledAtTheLastDelivery) {
  struct Case {
    std::int64_t bytes, settled;
    std::optional<Delivered> delivered;
    std::optional<std::uint64_t> held;
    std::optional<std::int64_t> want;
  };
  const Delivered d{4000, 3900};
  const std::vector<Case> cases = {
      {5000, 4800, d, 4000, 3900},
      {4000, 3900, d, 4000, std::nullopt},
      {4000, 4000, d, 4000, std::nullopt},
      {4000, 3950, d, 4000, 3900},  // the part past the old settled length may have been rewritten
      {5000, 4800, d, 3000, 0},     // the holder has less than the old settled length
      {3000, 2900, d, 4000, 0},     // the log is now shorter than the old settled length
      {5000, 4800, Delivered{4000, 0}, 4000, 0},
      {0, 0, d, 4000, std::nullopt},
      {-1, 0, std::nullopt, std::nullopt, std::nullopt},
      {5000, 4800, std::nullopt, 4000, 0},
      {5000, 4800, d, std::nullopt, 0},
      {5000, 4800, d, std::uint64_t{1} << 63, 0},  // beyond any signed size
      {5000, 4800, d, ~std::uint64_t{0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " " << c.settled << " held " << c.held.value_or(0));
    EXPECT_EQ(SessionLogPieces::sendFrom(c.bytes, c.settled, c.delivered, c.held), c.want);
  }
}

class SessionLogPiecesFiles : public ::testing::Test {
 protected:
  fs::path path(const std::string& leaf) const { return dir.path() / leaf; }
  fs::path outbox() const {
    fs::create_directories(dir.path() / "outbox");
    return dir.path() / "outbox";
  }

  testing::TempDir dir;
};

TEST_F(SessionLogPiecesFiles, AMadePieceRebuildsTheLogOnTheHoldersCopy) {
  struct Case {
    std::string name;
    Bytes log;
    std::size_t appendAt;
  };
  const Bytes random = pieceRandomBytes(2 * SessionLogPieces::kReadSize + 123, 1);
  const Bytes repetitive = repetitiveLog(3 * SessionLogPieces::kReadSize + 7);
  const std::vector<Case> cases = {
      {"random, whole", random, 0},
      {"random, tail across reads", random, SessionLogPieces::kReadSize + 5},
      {"repetitive, whole", repetitive, 0},
      {"repetitive, tail", repetitive, 2 * SessionLogPieces::kReadSize},
      {"nothing new", repetitive, repetitive.size()},
      {"empty log", {}, 0},
      {"short text", repetitiveLog(300), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(path("log"), c.log);
    auto made = SessionLogPieces::make(path("log"), static_cast<std::int64_t>(c.appendAt), outbox());
    ASSERT_TRUE(made.has_value()) << made.error().description();
    EXPECT_EQ(made->payload.parent_path(), outbox());
    EXPECT_TRUE(isPayloadName(made->payload.filename().string())) << made->payload;
    EXPECT_EQ(made->piece.encoding, Encoding::lzfse);
    EXPECT_EQ(made->piece.appendAt, c.appendAt);
    EXPECT_EQ(made->piece.resultBytes, c.log.size());
    EXPECT_EQ(made->piece.resultSHA256, digestOf(c.log));

    // The payload is one LZFSE stream of exactly the tail.
    const Bytes payload = read(made->payload);
    auto tail = Lzfse::decompress(payload, c.log.size());
    ASSERT_TRUE(tail.has_value()) << describe(tail.error());
    EXPECT_TRUE(*tail == slice(c.log, c.appendAt));
    if (c.name.starts_with("repetitive")) {
      EXPECT_LT(payload.size(), tail->size() / 10);
    }

    // The holder's copy goes past appendAt with bytes of its own: they are cut off.
    write(path("base"), concat(slice(c.log, 0, c.appendAt), pieceRandomBytes(50, 2)));
    EXPECT_EQ(SessionLogPieces::check(made->piece, path("base")), std::nullopt);
    auto rebuilt = SessionLogPieces::assemble(made->piece, made->payload, path("base"), path("into"));
    ASSERT_TRUE(rebuilt.has_value()) << SessionLogPieces::describe(rebuilt.error());
    EXPECT_TRUE(read(path("into")) == c.log);
    fs::remove(made->payload);
  }
}

TEST_F(SessionLogPiecesFiles, AFullPieceNeedsNoCopyAndMakeLeavesNoPayloadOnFailure) {
  const Bytes log = repetitiveLog(5000);
  write(path("log"), log);
  auto made = SessionLogPieces::make(path("log"), 0, outbox());
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(SessionLogPieces::check(made->piece, path("no copy")), std::nullopt);
  ASSERT_TRUE(SessionLogPieces::assemble(made->piece, made->payload, path("no copy"), path("into")).has_value());
  EXPECT_TRUE(read(path("into")) == log);
  fs::remove(made->payload);

  struct Case {
    std::string name;
    fs::path from;
    std::int64_t appendAt;
    FileError::Kind want;
  };
  for (const Case& c : {Case{"shorter than the offset", path("log"), 5001, FileError::Kind::shortFile},
                        Case{"no log", path("missing"), 0, FileError::Kind::open}}) {
    SCOPED_TRACE(c.name);
    auto failed = SessionLogPieces::make(c.from, c.appendAt, outbox());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, c.want);
    EXPECT_EQ(filesIn(outbox()), 0u);
  }
  auto noFolder = SessionLogPieces::make(path("log"), 0, path("no folder"));
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_EQ(noFolder.error().kind, FileError::Kind::create);
}

TEST_F(SessionLogPiecesFiles, CheckNamesTheFirstProblemAnAssemblyWouldMeet) {
  write(path("base"), Bytes(1200, 'x'));
  struct Case {
    std::string name;
    SessionLogPiece piece;
    fs::path base;
    std::optional<AssemblyError> want;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"copy too short", {Encoding::lzfse, 3900, 5000, {}}, path("base"), AssemblyError::baseMissing(1200, 3900),
       "this computer's copy is 1200, the piece needs 3900 bytes of it"},
      {"no copy", {Encoding::lzfse, 3900, 5000, {}}, path("none"), AssemblyError::baseMissing(std::nullopt, 3900),
       "this computer's copy is missing, the piece needs 3900 bytes of it"},
      {"a folder is no copy", {Encoding::lzfse, 10, 50, {}}, dir.path(), AssemblyError::baseMissing(std::nullopt, 10),
       "this computer's copy is missing, the piece needs 10 bytes of it"},
      {"unknown encoding", {std::nullopt, 0, 5000, {}}, path("base"), AssemblyError::unknownEncoding(),
       "an encoding this computer does not read"},
      {"exactly the copy", {Encoding::plain, 1200, 5000, {}}, path("base"), std::nullopt, ""},
      {"shorter than the copy", {Encoding::plain, 1000, 5000, {}}, path("base"), std::nullopt, ""},
      {"from the start, no copy", {Encoding::lzfse, 0, 5000, {}}, path("none"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = SessionLogPieces::check(c.piece, c.base);
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_EQ(got->description(), c.description);
    }
  }
  EXPECT_EQ(AssemblyError::wrongSize(10, 20).description(), "rebuilt to 10 bytes, the device has 20");
  EXPECT_EQ(AssemblyError::undecodable().description(), "the piece did not decode");
  EXPECT_EQ(AssemblyError::mismatch().description(), "rebuilt to a file the device does not have");
}

// Every field of a piece comes from the device. Whatever is wrong with it, assembly fails with
// the one fitting error and leaves nothing at the destination (a stale file there included),
// and the holder's copy and the payload stay as they were.
TEST_F(SessionLogPiecesFiles, EveryFailedAssemblyLeavesNothingAtTheDestination) {
  const Bytes log = repetitiveLog(300'000);
  const std::size_t appendAt = 100'000;
  const Bytes prefix = slice(log, 0, appendAt);
  const Bytes tail = slice(log, appendAt);
  const Bytes packed = Lzfse::compress(tail);
  const Bytes bomb = Lzfse::compress(Bytes(16 << 20, 0));  // a few KiB that decode to 16 MiB
  auto damaged = [](Bytes stream, std::size_t at) {
    stream[at] ^= 0xff;
    return stream;
  };
  auto piece = [&](std::optional<Encoding> encoding, std::uint64_t at, std::uint64_t result, Bytes digest) {
    return SessionLogPiece{encoding, at, result, std::move(digest)};
  };
  const Bytes rightDigest = digestOf(log);
  const std::uint64_t size = log.size();

  struct Case {
    std::string name;
    SessionLogPiece piece;
    Bytes payload;
    bool hasBase;
    AssemblyError want;
  };
  const std::vector<Case> cases = {
      {"unknown encoding", piece(std::nullopt, appendAt, size, rightDigest), packed, true,
       AssemblyError::unknownEncoding()},
      {"no copy", piece(Encoding::lzfse, appendAt, size, rightDigest), packed, false,
       AssemblyError::baseMissing(std::nullopt, appendAt)},
      {"copy too short", piece(Encoding::lzfse, appendAt + 1, size, rightDigest), packed, true,
       AssemblyError::baseMissing(appendAt, appendAt + 1)},
      {"plain payload longer than declared", piece(Encoding::plain, appendAt, size - 1, rightDigest), tail, true,
       AssemblyError::wrongSize(size, size - 1)},
      {"plain payload shorter than declared", piece(Encoding::plain, appendAt, size + 1, rightDigest), tail, true,
       AssemblyError::wrongSize(size, size + 1)},
      {"lzfse payload shorter than declared", piece(Encoding::lzfse, appendAt, size + 10, rightDigest), packed, true,
       AssemblyError::wrongSize(size, size + 10)},
      {"offset past the declared size, empty payload", piece(Encoding::plain, appendAt, appendAt - 1, rightDigest),
       {}, true, AssemblyError::wrongSize(appendAt, appendAt - 1)},
      {"plain payload of other bytes", piece(Encoding::plain, appendAt, size, rightDigest),
       pieceRandomBytes(tail.size(), 3), true, AssemblyError::mismatch()},
      {"digest of another file", piece(Encoding::lzfse, appendAt, size, digestOf(prefix)), packed, true,
       AssemblyError::mismatch()},
      {"digest of another length", piece(Encoding::lzfse, appendAt, size, Bytes(rightDigest.begin(), rightDigest.end() - 1)),
       packed, true, AssemblyError::mismatch()},
      {"not an LZFSE stream", piece(Encoding::lzfse, appendAt, size, rightDigest), tail, true,
       AssemblyError::undecodable()},
      {"cut stream", piece(Encoding::lzfse, appendAt, size, rightDigest), slice(packed, 0, packed.size() / 2), true,
       AssemblyError::undecodable()},
      {"stream without its end", piece(Encoding::lzfse, appendAt, size, rightDigest),
       slice(packed, 0, packed.size() - 4), true, AssemblyError::undecodable()},
      {"damaged block header", piece(Encoding::lzfse, appendAt, size, rightDigest), damaged(packed, 1), true,
       AssemblyError::undecodable()},
      {"bytes after the stream", piece(Encoding::lzfse, appendAt, size, rightDigest), concat(packed, {0}), true,
       AssemblyError::undecodable()},
  };
  write(path("base"), prefix);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.hasBase) fs::remove(path("base"));
    write(path("payload"), c.payload);
    write(path("into"), Bytes{'s', 't', 'a', 'l', 'e'});
    auto rebuilt = SessionLogPieces::assemble(c.piece, path("payload"), path("base"), path("into"));
    ASSERT_FALSE(rebuilt.has_value());
    ASSERT_TRUE(std::holds_alternative<AssemblyError>(rebuilt.error())) << SessionLogPieces::describe(rebuilt.error());
    EXPECT_EQ(std::get<AssemblyError>(rebuilt.error()), c.want) << SessionLogPieces::describe(rebuilt.error());
    EXPECT_FALSE(fs::exists(path("into")));
    EXPECT_TRUE(read(path("payload")) == c.payload);
    if (c.hasBase) {
      EXPECT_TRUE(read(path("base")) == prefix);
    } else {
      write(path("base"), prefix);
    }
  }

  // A payload that decodes to far more than the piece declares stops at the first piece of
  // output that crosses the declared size; its whole length is counted in `got`.
  struct Overrun {
    std::string name;
    std::uint64_t resultBytes;
  };
  for (const Overrun& c : {Overrun{"small declared size", appendAt + 1000},
                           Overrun{"declared size inside the output", appendAt + (8 << 20)}}) {
    SCOPED_TRACE(c.name);
    write(path("payload"), bomb);
    auto rebuilt = SessionLogPieces::assemble(piece(Encoding::lzfse, appendAt, c.resultBytes, rightDigest),
                                              path("payload"), path("base"), path("into"));
    ASSERT_FALSE(rebuilt.has_value());
    const auto& error = std::get<AssemblyError>(rebuilt.error());
    EXPECT_EQ(error.kind, AssemblyError::Kind::wrongSize);
    EXPECT_EQ(error.want, c.resultBytes);
    EXPECT_GT(error.got, c.resultBytes);
    EXPECT_LE(error.got, c.resultBytes + Lzfse::kPieceSize);
    EXPECT_FALSE(fs::exists(path("into")));
  }

  // Local failures are file errors, not the piece's fault.
  auto noPayload = SessionLogPieces::assemble(piece(Encoding::lzfse, appendAt, size, rightDigest), path("none"),
                                              path("base"), path("into"));
  ASSERT_FALSE(noPayload.has_value());
  ASSERT_TRUE(std::holds_alternative<FileError>(noPayload.error()));
  EXPECT_EQ(std::get<FileError>(noPayload.error()).kind, FileError::Kind::open);
  EXPECT_FALSE(fs::exists(path("into")));
}

}  // namespace
}  // namespace tavrel
