#include "host/services/file_drop_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>

#include "base/manual_scheduler.h"
#include "core/logging/session_log_pieces.h"
#include "host/services/client_log_collector.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

struct Status {
  HostClientID client;
  Uuid transfer;
  FileTransferState state;
  std::uint64_t bytes;
  std::string message;
};

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes digestOf(const Bytes& bytes) {
  const auto digest = crypto::sha256(ByteView(bytes));
  return Bytes(digest.begin(), digest.end());
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry of a folder, hidden ones included.
std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class FileDropServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(downloads);
    service = make();
  }

  std::shared_ptr<HostFileDropService> make() {
    HostFileDropService::Environment environment{.main = scheduler, .queues = scheduler};
    environment.downloadsFolder = [this]() -> std::optional<fs::path> {
      if (!hasDownloads) return std::nullopt;
      return downloads;
    };
    environment.availableBytes = [this](const fs::path&) { return available; };
    environment.announce = [this](const std::string& title, const std::string& body) {
      announced.push_back(title + " | " + body);
    };
    environment.write = [this](StorageFile& file, ByteView bytes) -> std::expected<void, StorageError> {
      if (failWritesWith) return std::unexpected(StorageError::fromErrno(failWritesWith));
      ++writes;
      if (onWrite) onWrite();
      return file.write(std::span<const std::uint8_t>(bytes));
    };
    auto made = HostFileDropService::make(std::move(environment));
    made->onStatus = [this](HostClientID client, Uuid transfer, FileTransferState state, std::uint64_t bytes,
                            const std::string& message) {
      statuses.push_back({client, transfer, state, bytes, message});
    };
    made->senderName = [this](HostClientID) { return sender; };
    made->onClipboardText = [this](HostClientID, const std::string& text) { pastedText.push_back(text); };
    made->onClipboardImage = [this](HostClientID, const Bytes& image) { pastedImages.push_back(image); };
    made->onSessionLogSaved = [this](const fs::path& folder) { logsSaved.push_back(folder); };
    return made;
  }

  template <class F>
  void run(F f) {
    scheduler.post(std::move(f));
    scheduler.runUntilIdle();
  }

  msg::FileOffer offerOf(Uuid transfer, std::string name, std::uint64_t size,
                         FileOfferPurpose purpose = FileOfferPurpose::userFile) {
    return msg::FileOffer{transfer, std::move(name), size, std::nullopt, purpose, std::nullopt};
  }

  void offer(const msg::FileOffer& offer, HostClientID from, std::optional<fs::path> folder = std::nullopt) {
    run([&] {
      if (offer.purpose == FileOfferPurpose::clipboardText || offer.purpose == FileOfferPurpose::clipboardImage ||
          offer.purpose == FileOfferPurpose::clipboardMirror) {
        service->handlePasteOffer(offer, from, true);
      } else {
        service->handleOffer(offer, from, folder, true);
      }
    });
  }
  void chunk(Uuid transfer, std::uint64_t offset, const Bytes& bytes, HostClientID from) {
    run([&] { service->handleChunk(msg::FileChunk{transfer, offset, bytes}, from); });
  }
  void end(Uuid transfer, const Bytes& digest, HostClientID from) {
    run([&] { service->handleEnd(msg::FileEnd{transfer, digest}, from); });
  }
  // Offers, sends in one chunk and ends a whole file; the last status.
  Status drop(const std::string& name, const Bytes& content, HostClientID from) {
    const Uuid transfer = Uuid::random();
    offer(offerOf(transfer, name, content.size()), from);
    chunk(transfer, 0, content, from);
    end(transfer, digestOf(content), from);
    return statuses.back();
  }

  ManualScheduler scheduler;
  testing::TempDir dir;
  fs::path downloads = dir.path() / "Downloads";
  bool hasDownloads = true;
  std::optional<std::uint64_t> available;
  int failWritesWith = 0;
  int writes = 0;
  std::function<void()> onWrite;
  std::optional<std::string> sender;
  std::shared_ptr<HostFileDropService> service;
  std::vector<Status> statuses;
  std::vector<std::string> announced;
  std::vector<std::string> pastedText;
  std::vector<Bytes> pastedImages;
  std::vector<fs::path> logsSaved;
  HostClientID phone{Uuid::random()};
  HostClientID tablet{Uuid::random()};
};

TEST_F(FileDropServiceTest, AFileLandsUnderItsNameWithItsBytesAndIsAnnounced) {
  testing::LogCapture log;
  sender = "  Anna’s Phone \n";
  const Bytes content = bytesOf("the quarterly report");
  const Uuid transfer = Uuid::random();
  offer(offerOf(transfer, "report.pdf", content.size()), phone);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, FileTransferState::accepted);
  // While it arrives only the hidden part file is there.
  chunk(transfer, 0, content, phone);
  EXPECT_EQ(entriesOf(downloads), std::set<std::string>{HostFileDropService::partName(transfer)});
  end(transfer, digestOf(content), phone);

  EXPECT_EQ(statuses.back().state, FileTransferState::completed);
  EXPECT_EQ(statuses.back().bytes, content.size());
  EXPECT_EQ(statuses.back().message, "report.pdf");
  EXPECT_EQ(entriesOf(downloads), std::set<std::string>{"report.pdf"});
  EXPECT_EQ(readAll(downloads / "report.pdf"), "the quarterly report");
  EXPECT_EQ(announced, std::vector<std::string>{"File from Anna’s Phone | report.pdf"});
  EXPECT_TRUE(log.contains("fileDrop accept name=report.pdf bytes=20 uti=-")) << log.lines().size();
  EXPECT_TRUE(log.contains("fileDrop saved name=report.pdf bytes=20"));
}

TEST_F(FileDropServiceTest, ATakenNameIsNeverOverwrittenButNumbered) {
  std::ofstream(downloads / "report.pdf") << "already here";
  std::ofstream(downloads / "Makefile") << "mine";
  EXPECT_EQ(drop("report.pdf", bytesOf("one"), phone).message, "report 2.pdf");
  EXPECT_EQ(drop("report.pdf", bytesOf("two"), phone).message, "report 3.pdf");
  EXPECT_EQ(drop("Makefile", bytesOf("three"), phone).message, "Makefile 2");
  EXPECT_EQ(readAll(downloads / "report.pdf"), "already here");
  EXPECT_EQ(readAll(downloads / "Makefile"), "mine");
  EXPECT_EQ(readAll(downloads / "report 3.pdf"), "two");
}

TEST_F(FileDropServiceTest, AfterAThousandNamesTheCopyGetsAUUID) {
  std::ofstream(downloads / "a.txt") << "";
  for (int n = 2; n <= 1000; ++n) std::ofstream(downloads / ("a " + std::to_string(n) + ".txt")) << "";
  const auto name = HostFileDropService::freeDestination("a.txt", downloads).filename().string();
  EXPECT_EQ(name.size(), std::string("a ").size() + 36 + std::string(".txt").size()) << name;
  EXPECT_TRUE(name.starts_with("a ") && name.ends_with(".txt")) << name;
}

TEST_F(FileDropServiceTest, ANumberedLongNameStaysWithinTheFileSystemsLimit) {
  const std::string longName = std::string(251, 'x') + ".txt";
  ASSERT_EQ(longName.size(), 255u);
  EXPECT_EQ(drop(longName, bytesOf("1"), phone).message, longName);
  const auto second = drop(longName, bytesOf("2"), phone);
  EXPECT_EQ(second.state, FileTransferState::completed) << second.message;
  EXPECT_EQ(second.message, std::string(249, 'x') + " 2.txt");
}

TEST_F(FileDropServiceTest, NamesWithPathsDotsAndControlsStayInsideTheFolder) {
  fs::create_directories(dir.path() / "outside");
  for (const std::string& name : std::vector<std::string>{"../outside/evil.sh", "/etc/passwd", "..", ".", "a/../../b", "with\nnew\x01line",
                                 "..\\..\\win.txt", std::string("nul\0byte", 8), ".hidden", std::string(600, 'y')}) {
    const auto status = drop(name, bytesOf("x"), phone);
    ASSERT_EQ(status.state, FileTransferState::completed) << name << ": " << status.message;
    EXPECT_EQ(status.message.find('/'), std::string::npos) << status.message;
    EXPECT_FALSE(status.message.starts_with(".")) << status.message;
    EXPECT_LE(status.message.size(), 255u);
    EXPECT_TRUE(fs::is_regular_file(downloads / status.message)) << status.message;
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"Downloads", "outside"}));
  for (const auto& name : entriesOf(downloads)) EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST_F(FileDropServiceTest, RefusalsAtTheOfferMakeNoPartFile) {
  const Uuid empty = Uuid::random();
  offer(offerOf(empty, "folder", 0), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::rejected);
  EXPECT_EQ(statuses.back().message, "That file arrived with no size — Tavrel can’t send folders.");

  available = 1'099'999;
  offer(offerOf(Uuid::random(), "big.bin", 1'000'000), phone);
  EXPECT_EQ(statuses.back().message, "Not enough space on this computer");
  available = 1'100'000;
  const Uuid fits = Uuid::random();
  offer(offerOf(fits, "big.bin", 1'000'000), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::accepted);
  // A second file from the same client waits its turn; another client's goes ahead.
  offer(offerOf(Uuid::random(), "second.bin", 10), phone);
  EXPECT_EQ(statuses.back().message, "A transfer is already in progress");
  offer(offerOf(Uuid::random(), "other.bin", 10), tablet);
  EXPECT_EQ(statuses.back().state, FileTransferState::accepted);
  EXPECT_EQ(entriesOf(downloads).size(), 2u);

  hasDownloads = false;
  offer(offerOf(Uuid::random(), "x", 1), HostClientID{Uuid::random()});
  EXPECT_EQ(statuses.back().message, "This computer has no Downloads folder");
}

TEST_F(FileDropServiceTest, AChunkOutOfOrderFailsTheTransferOnceAndRemovesThePart) {
  testing::LogCapture log;
  const Uuid transfer = Uuid::random();
  offer(offerOf(transfer, "a.bin", 10), phone);
  chunk(transfer, 0, bytesOf("abcd"), phone);
  chunk(transfer, 0, bytesOf("abcd"), phone);  // repeated
  EXPECT_EQ(statuses.back().state, FileTransferState::failed);
  EXPECT_EQ(statuses.back().bytes, 0u);
  EXPECT_EQ(statuses.back().message, "Transfer went out of order");
  EXPECT_TRUE(log.contains("fileDrop offset mismatch got=0 want=4"));
  EXPECT_TRUE(entriesOf(downloads).empty());
  const auto told = statuses.size();
  chunk(transfer, 4, bytesOf("efgh"), phone);
  ASSERT_EQ(statuses.size(), told + 1);
  EXPECT_EQ(statuses.back().message, "This computer is no longer receiving that file");
  chunk(transfer, 8, bytesOf("ij"), phone);
  EXPECT_EQ(statuses.size(), told + 1);
  // Its end is answered once more, and the next offer goes ahead.
  end(transfer, Bytes(32, 1), phone);
  EXPECT_EQ(statuses.size(), told + 1);
  const auto status = drop("next.bin", bytesOf("fine"), phone);
  EXPECT_EQ(status.state, FileTransferState::completed);
}

TEST_F(FileDropServiceTest, SizesThatLieAreCaught) {
  // More than offered.
  const Uuid more = Uuid::random();
  offer(offerOf(more, "more.bin", 4), phone);
  chunk(more, 0, bytesOf("abcd"), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::receiving);  // exactly at the size: fine
  const Uuid more2 = Uuid::random();
  end(more, digestOf(bytesOf("abcd")), phone);
  offer(offerOf(more2, "more2.bin", 4), phone);
  chunk(more2, 0, bytesOf("abcde"), phone);
  EXPECT_EQ(statuses.back().message, "Sent more than it offered");
  // Less than offered.
  const Uuid less = Uuid::random();
  offer(offerOf(less, "less.bin", 10), phone);
  chunk(less, 0, bytesOf("abc"), phone);
  end(less, digestOf(bytesOf("abc")), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::failed);
  EXPECT_EQ(statuses.back().bytes, 3u);
  EXPECT_EQ(statuses.back().message, "The file arrived incomplete");
  // A digest that does not match.
  const Uuid damaged = Uuid::random();
  offer(offerOf(damaged, "damaged.bin", 3), phone);
  chunk(damaged, 0, bytesOf("abc"), phone);
  end(damaged, digestOf(bytesOf("abd")), phone);
  EXPECT_EQ(statuses.back().message, "The file arrived damaged");
  // Cancelled by the sender.
  const Uuid cancelled = Uuid::random();
  offer(offerOf(cancelled, "cancelled.bin", 3), phone);
  chunk(cancelled, 0, bytesOf("ab"), phone);
  end(cancelled, Bytes{}, phone);
  EXPECT_EQ(statuses.back().message, "Cancelled");
  EXPECT_EQ(statuses.back().bytes, 2u);
  EXPECT_EQ(entriesOf(downloads), std::set<std::string>{"more.bin"});
}

TEST_F(FileDropServiceTest, AFullDiskIsAFailureAndLeavesNothing) {
  std::ofstream(downloads / "keep.txt") << "keep";
  const Uuid transfer = Uuid::random();
  offer(offerOf(transfer, "keep.txt", 8), phone);
  chunk(transfer, 0, bytesOf("1234"), phone);
  failWritesWith = ENOSPC;
  chunk(transfer, 4, bytesOf("5678"), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::failed);
  EXPECT_EQ(statuses.back().message, "Not enough space on this computer");
  EXPECT_EQ(entriesOf(downloads), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(readAll(downloads / "keep.txt"), "keep");
  // Other write errors say so too.
  failWritesWith = EIO;
  const Uuid other = Uuid::random();
  offer(offerOf(other, "x.txt", 4), phone);
  chunk(other, 0, bytesOf("1234"), phone);
  EXPECT_EQ(statuses.back().message, "Could not write to Downloads");
  EXPECT_EQ(entriesOf(downloads), std::set<std::string>{"keep.txt"});
}

TEST_F(FileDropServiceTest, AClientThatStopsMidFileLeavesNoPartBehind) {
  testing::LogCapture log;
  const Uuid transfer = Uuid::random();
  offer(offerOf(transfer, "half.bin", 100), phone);
  chunk(transfer, 0, bytesOf("half"), phone);
  const auto told = statuses.size();
  run([&] { service->peerDropped(phone); });
  EXPECT_EQ(statuses.size(), told);  // no one to tell
  EXPECT_TRUE(entriesOf(downloads).empty());
  EXPECT_TRUE(log.contains("fileDrop abandoned — peer dropped"));
  // Its lane closing instead is told.
  const Uuid second = Uuid::random();
  offer(offerOf(second, "half.bin", 100), phone);
  chunk(second, 0, bytesOf("half"), phone);
  run([&] { service->transferEnded(phone, second, "the device closed it"); });
  EXPECT_EQ(statuses.back().message, "The Wi‑Fi file connection dropped");
  EXPECT_EQ(statuses.back().bytes, 4u);
  EXPECT_TRUE(entriesOf(downloads).empty());
  // A service that goes with a transfer arriving removes its part file.
  const Uuid third = Uuid::random();
  offer(offerOf(third, "half.bin", 100), phone);
  ASSERT_FALSE(entriesOf(downloads).empty());
  service.reset();
  scheduler.runUntilIdle();
  EXPECT_TRUE(entriesOf(downloads).empty());
}

TEST_F(FileDropServiceTest, ProgressIsToldByTimeAndOnTheLANBy128KiB) {
  const Uuid transfer = Uuid::random();
  const Bytes piece(65'536, 7);
  offer(offerOf(transfer, "big.bin", 10 * piece.size()), phone);
  for (int i = 0; i < 10; ++i) chunk(transfer, i * piece.size(), piece, phone);
  std::vector<std::uint64_t> receiving;
  for (const auto& s : statuses) {
    if (s.state == FileTransferState::receiving) receiving.push_back(s.bytes);
  }
  // The first at once (the last was long ago), then every 128 KiB.
  EXPECT_EQ(receiving, (std::vector<std::uint64_t>{65'536, 196'608, 327'680, 458'752, 589'824}));
}

TEST_F(FileDropServiceTest, ChunksTakenOffTheMainActorLandAndAreAcknowledgedWithoutIt) {
  std::vector<std::uint64_t> progress;
  service->onProgress = [&](HostClientID client, Uuid, std::uint64_t bytes) {
    EXPECT_EQ(client, phone);
    progress.push_back(bytes);
  };
  const Uuid transfer = Uuid::random();
  Bytes content;
  for (int i = 0; i < 10; ++i) content.insert(content.end(), 65'536, static_cast<std::uint8_t>(i));
  offer(offerOf(transfer, "big.bin", content.size()), phone);
  const auto told = statuses.size();
  for (int i = 0; i < 10; ++i) {
    msg::FileChunk chunk{transfer, i * 65'536ull, Bytes(content.begin() + i * 65'536, content.begin() + (i + 1) * 65'536)};
    ASSERT_TRUE(service->takeChunk(chunk, phone));
    EXPECT_TRUE(chunk.bytes.empty());  // moved on, not copied
  }
  // One drain on the transfer's queue for the burst, and nothing for the main actor.
  EXPECT_EQ(scheduler.pendingCount(), 1u);
  EXPECT_EQ(statuses.size(), told);
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{65'536, 196'608, 327'680, 458'752, 589'824}));
  end(transfer, digestOf(content), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::completed);
  EXPECT_EQ(readAll(downloads / "big.bin"), std::string(content.begin(), content.end()));
}

// A file lane's chunks are windows onto the frames they were opened into: written from there,
// mixed with chunks that came as messages, and one that is not the plain next is left as it is.
TEST_F(FileDropServiceTest, LaneChunksLandFromTheFramesTheyArrivedIn) {
  const Uuid transfer = Uuid::random();
  Bytes content(4 * 65'536);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31 + i / 65'536);
  offer(offerOf(transfer, "lane.bin", content.size()), phone);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto from = content.begin() + static_cast<std::ptrdiff_t>(i * 65'536);
    Bytes frame(7, 0xee);
    frame.insert(frame.end(), from, from + 65'536);
    frame.insert(frame.end(), 3, 0xee);
    const ByteBuffer opened(std::move(frame));
    SharedFileChunk ahead{transfer, i * 65'536 + 1, opened.slice(7, 65'536)};
    EXPECT_FALSE(service->takeLaneChunk(ahead, phone));
    EXPECT_EQ(ahead.bytes.size(), 65'536u);
    if (i % 2 == 0) {
      SharedFileChunk chunk{transfer, i * 65'536, opened.slice(7, 65'536)};
      ASSERT_TRUE(service->takeLaneChunk(chunk, phone));
    } else {
      msg::FileChunk chunk{transfer, i * 65'536, Bytes(from, from + 65'536)};
      ASSERT_TRUE(service->takeChunk(chunk, phone));
    }
  }
  end(transfer, digestOf(content), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::completed);
  EXPECT_EQ(readAll(downloads / "lane.bin"), std::string(content.begin(), content.end()));
}

// The chunks of one lane read are told once, after the last of them, with every byte taken;
// a read of one chunk, or one whose last chunk is not taken, changes nothing of the count.
TEST_F(FileDropServiceTest, ALaneReadIsAcknowledgedOnceAfterItsLastChunk) {
  std::vector<std::uint64_t> progress;
  service->onProgress = [&](HostClientID, Uuid, std::uint64_t bytes) { progress.push_back(bytes); };
  const Uuid transfer = Uuid::random();
  constexpr std::uint64_t kChunk = 65'536;
  Bytes content;
  for (int i = 0; i < 24; ++i) content.insert(content.end(), kChunk, static_cast<std::uint8_t>(i * 7));
  offer(offerOf(transfer, "reads.bin", content.size()), phone);
  std::uint64_t next = 0;
  // Each read: its chunks in order, all but the last with more to follow (all of them when the
  // read goes on with a chunk that is not taken).
  const auto read = [&](int chunks, bool cutShort = false) {
    for (int i = 0; i < chunks; ++i) {
      SharedFileChunk chunk{transfer, next,
                            ByteBuffer::copyOf(ByteView(content).subspan(static_cast<std::size_t>(next), kChunk)),
                            cutShort || i + 1 < chunks};
      ASSERT_TRUE(service->takeLaneChunk(chunk, phone));
      next += kChunk;
    }
  };
  read(16);
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{16 * kChunk}));
  read(1);  // under 128 KiB since the last: nothing
  read(3);
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{16 * kChunk, 20 * kChunk}));
  // A read cut short by a chunk that is not the plain next: the held report waits for the next
  // read's last chunk, which tells everything taken by then.
  read(2, true);
  SharedFileChunk astray{transfer, next + 1, ByteBuffer::copyOf(ByteView(content).first(10)), false};
  EXPECT_FALSE(service->takeLaneChunk(astray, phone));
  EXPECT_EQ(progress.size(), 2u);
  read(2);
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{16 * kChunk, 20 * kChunk, 24 * kChunk}));
  end(transfer, digestOf(content), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::completed);
  EXPECT_EQ(readAll(downloads / "reads.bin"), std::string(content.begin(), content.end()));
}

// A sender keeps to a window of unacknowledged bytes: the bytes told run at most a bounded
// amount ahead of the part file, and what waits for the disk of a transfer given up is dropped.
TEST_F(FileDropServiceTest, AcknowledgementsWaitForADiskFarBehindAndStopWithTheTransfer) {
  std::vector<std::uint64_t> progress;
  service->onProgress = [&](HostClientID, Uuid, std::uint64_t bytes) { progress.push_back(bytes); };
  const Uuid transfer = Uuid::random();
  const std::uint64_t piece = 1 << 20;
  const std::uint64_t ahead = HostFileDropService::kAckAheadBytes / piece;
  offer(offerOf(transfer, "held.bin", 4 * ahead * piece), phone);
  const auto take = [&](std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t i = first; i < first + count; ++i) {
      msg::FileChunk chunk{transfer, i * piece, Bytes(piece, 9)};
      ASSERT_TRUE(service->takeChunk(chunk, phone));
    }
  };
  take(0, ahead + 2);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(progress.size(), ahead);
  EXPECT_EQ(progress.back(), ahead * piece);
  // The writes tell the rest.
  scheduler.runUntilIdle();
  EXPECT_EQ(writes, static_cast<int>(ahead + 2));
  EXPECT_EQ(progress.back(), (ahead + 2) * piece);
  // Two more wait for the disk when the transfer fails: they are dropped unwritten and untold.
  const auto told = progress.size();
  scheduler.post([&] { service->handleChunk(msg::FileChunk{transfer, 0, Bytes(piece, 9)}, phone); });
  take(ahead + 2, 2);
  scheduler.runUntilIdle();
  EXPECT_EQ(statuses.back().message, "Transfer went out of order");
  EXPECT_EQ(writes, static_cast<int>(ahead + 2));
  EXPECT_EQ(progress.size(), told + 2);  // told as they were taken, and nothing once it failed
  EXPECT_TRUE(entriesOf(downloads).empty());
}

// The file is hashed beside the writes: past the bound, bytes are told once they are both written
// and hashed, so the writes alone tell nothing and the hash of their batch tells them all.
TEST_F(FileDropServiceTest, AcknowledgementsPastTheBoundWaitForTheHashAsWellAsTheWrites) {
  std::vector<std::uint64_t> progress;
  service->onProgress = [&](HostClientID, Uuid, std::uint64_t bytes) { progress.push_back(bytes); };
  std::vector<std::size_t> toldAtWrites;
  onWrite = [&] { toldAtWrites.push_back(progress.size()); };
  const Uuid transfer = Uuid::random();
  const std::uint64_t piece = 1 << 20;
  const std::uint64_t ahead = HostFileDropService::kAckAheadBytes / piece;
  Bytes content;
  for (std::uint64_t i = 0; i < ahead + 4; ++i) content.insert(content.end(), piece, static_cast<std::uint8_t>(i));
  offer(offerOf(transfer, "hashed.bin", content.size()), phone);
  for (std::uint64_t i = 0; i < ahead + 4; ++i) {
    msg::FileChunk chunk{transfer, i * piece, Bytes(content.begin() + i * piece, content.begin() + (i + 1) * piece)};
    ASSERT_TRUE(service->takeChunk(chunk, phone));
  }
  EXPECT_EQ(progress.size(), ahead);
  scheduler.runUntilIdle();
  EXPECT_EQ(toldAtWrites, std::vector<std::size_t>(ahead + 4, ahead));
  EXPECT_EQ(progress, [&] {
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 1; i <= ahead; ++i) expected.push_back(i * piece);
    expected.push_back(content.size());
    return expected;
  }());
  end(transfer, digestOf(content), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::completed);
  EXPECT_EQ(readAll(downloads / "hashed.bin"), std::string(content.begin(), content.end()));
}

TEST_F(FileDropServiceTest, ChunksThatAreNotPlainNextOnesAreLeftForTheMainActor) {
  const Uuid file = Uuid::random();
  const Uuid paste = Uuid::random();
  offer(offerOf(file, "f.bin", 8), phone);
  offer(offerOf(paste, "", 8, FileOfferPurpose::clipboardText), tablet);
  struct Case {
    const char* name;
    msg::FileChunk chunk;
    HostClientID from;
  };
  const Case cases[] = {
      {"unknown transfer", {Uuid::random(), 0, bytesOf("abcd")}, phone},
      {"another client's", {file, 0, bytesOf("abcd")}, tablet},
      {"a paste", {paste, 0, bytesOf("abcd")}, tablet},
      {"out of order", {file, 4, bytesOf("abcd")}, phone},
      {"past the size", {file, 0, bytesOf("abcdefghi")}, phone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    msg::FileChunk chunk = c.chunk;
    EXPECT_FALSE(service->takeChunk(chunk, c.from));
    EXPECT_EQ(chunk, c.chunk);
  }
  // The main actor's road then fails it as before, and no part file stays.
  chunk(file, 4, bytesOf("abcd"), phone);
  EXPECT_EQ(statuses.back().message, "Transfer went out of order");
  EXPECT_FALSE(service->isReceiving(phone));
  EXPECT_TRUE(entriesOf(downloads).empty());
}

TEST_F(FileDropServiceTest, ADiskFarBehindSendsChunksTheMainActorsWay) {
  const std::uint64_t piece = 1 << 20;
  const std::uint64_t pieces = HostFileDropService::kMaxUnwrittenBytes / piece;
  const Uuid transfer = Uuid::random();
  offer(offerOf(transfer, "slow.bin", (pieces + 1) * piece), phone);
  for (std::uint64_t i = 0; i < pieces; ++i) {
    msg::FileChunk chunk{transfer, i * piece, Bytes(piece, 3)};
    ASSERT_TRUE(service->takeChunk(chunk, phone));
  }
  msg::FileChunk last{transfer, pieces * piece, Bytes(piece, 3)};
  EXPECT_FALSE(service->takeChunk(last, phone));
  // Once the queue has written what waited, the next is taken again.
  scheduler.runUntilIdle();
  EXPECT_TRUE(service->takeChunk(last, phone));
  end(transfer, digestOf(Bytes((pieces + 1) * piece, 3)), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::completed);
  EXPECT_EQ(fs::file_size(downloads / "slow.bin"), (pieces + 1) * piece);
}

TEST_F(FileDropServiceTest, ThePeerToPeerClientHearsAtMostTwiceASecond) {
  const Uuid transfer = Uuid::random();
  const Bytes piece(65'536, 7);
  run([&] { service->handleOffer(offerOf(transfer, "p2p.bin", 16 * piece.size()), phone, std::nullopt, false); });
  for (int i = 0; i < 16; ++i) {
    chunk(transfer, i * piece.size(), piece, phone);
    scheduler.advance(0.125);
  }
  int receiving = 0;
  for (const auto& s : statuses) receiving += s.state == FileTransferState::receiving;
  EXPECT_EQ(receiving, 4);  // at 0, 0.5, 1.0 and 1.5 s of the 2 s
}

TEST_F(FileDropServiceTest, StalePartsAreSweptAfterADay) {
  std::ofstream(downloads / ".tavrel-OLD.part") << "";
  std::ofstream(downloads / ".tavrel-OLD.result") << "";
  std::ofstream(downloads / "other.part") << "";
  const double now = static_cast<double>(::time(nullptr));
  testing::LogCapture log;
  run([&] { service->sweepStaleParts(now + 23 * 3600); });
  EXPECT_EQ(entriesOf(downloads).size(), 3u);
  run([&] { service->sweepStaleParts(now + 25 * 3600); });
  EXPECT_EQ(entriesOf(downloads), (std::set<std::string>{".tavrel-OLD.result", "other.part"}));
  EXPECT_TRUE(log.contains("fileDrop swept stale part .tavrel-OLD.part"));
}

TEST_F(FileDropServiceTest, APlantedLinkAtThePartNameIsNeverFollowed) {
  const Uuid transfer = Uuid::random();
  std::ofstream(dir.path() / "target") << "precious";
  fs::create_symlink(dir.path() / "target", downloads / HostFileDropService::partName(transfer));
  offer(offerOf(transfer, "x.bin", 4), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::rejected);
  EXPECT_EQ(statuses.back().message, "Could not write to Downloads");
  EXPECT_EQ(readAll(dir.path() / "target"), "precious");
}

TEST_F(FileDropServiceTest, TheNotificationSaysFileReceivedForABlankName) {
  EXPECT_EQ(HostFileDropService::announcementTitle(std::nullopt), "File received");
  EXPECT_EQ(HostFileDropService::announcementTitle(" \t\n"), "File received");
  EXPECT_EQ(HostFileDropService::announcementTitle("Tab"), "File from Tab");
}

// ------------------------------------------------------------------ pastes

TEST_F(FileDropServiceTest, ATextPasteIsHandedOnWhole) {
  const Uuid transfer = Uuid::random();
  const Bytes text = bytesOf("héllo wörld");
  offer(offerOf(transfer, "paste", text.size(), FileOfferPurpose::clipboardText), phone);
  chunk(transfer, 0, Bytes(text.begin(), text.begin() + 5), phone);
  chunk(transfer, 5, Bytes(text.begin() + 5, text.end()), phone);
  end(transfer, digestOf(text), phone);
  EXPECT_EQ(pastedText, std::vector<std::string>{"héllo wörld"});
  EXPECT_EQ(statuses.back().state, FileTransferState::completed);
  EXPECT_TRUE(entriesOf(downloads).empty());
}

TEST_F(FileDropServiceTest, PasteRefusalsAndDamage) {
  offer(offerOf(Uuid::random(), "m", 3, FileOfferPurpose::clipboardMirror), phone);
  EXPECT_EQ(statuses.back().message, "This computer does not take a mirrored clipboard");
  offer(offerOf(Uuid::random(), "t", 0, FileOfferPurpose::clipboardText), phone);
  EXPECT_EQ(statuses.back().message, "That text arrived empty");
  offer(offerOf(Uuid::random(), "p", 0, FileOfferPurpose::clipboardImage), phone);
  EXPECT_EQ(statuses.back().message, "That picture arrived empty");
  offer(offerOf(Uuid::random(), "p", HostFileDropService::kPasteMaxBytes + 1, FileOfferPurpose::clipboardImage), phone);
  EXPECT_EQ(statuses.back().message, "That picture is larger than this computer takes");
  // Half a multi-byte sequence with a matching digest.
  const Uuid broken = Uuid::random();
  const Bytes cut = {'a', 0xc3};
  offer(offerOf(broken, "t", 2, FileOfferPurpose::clipboardText), phone);
  offer(offerOf(Uuid::random(), "t2", 2, FileOfferPurpose::clipboardImage), phone);
  EXPECT_EQ(statuses.back().message, "A paste is already arriving");
  // A file may arrive beside the paste.
  const Uuid file = Uuid::random();
  offer(offerOf(file, "beside.txt", 1), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::accepted);
  chunk(broken, 0, cut, phone);
  end(broken, digestOf(cut), phone);
  EXPECT_EQ(statuses.back().message, "The text arrived damaged");
  EXPECT_TRUE(pastedText.empty());
  // A picture goes on byte for byte.
  const Uuid picture = Uuid::random();
  const Bytes image = {0, 1, 2, 255};
  offer(offerOf(picture, "p", 4, FileOfferPurpose::clipboardImage), phone);
  chunk(picture, 0, image, phone);
  end(picture, digestOf(image), phone);
  EXPECT_EQ(pastedImages, std::vector<Bytes>{image});
}

// ------------------------------------------------------------------ session logs

TEST_F(FileDropServiceTest, AWholeSessionLogReplacesTheCopyOfTheSameName) {
  const fs::path logs = dir.path() / "Clients" / "Phone";
  fs::create_directories(logs);
  for (const std::string content : {"first run\n", "second run, longer\n"}) {
    const Uuid transfer = Uuid::random();
    offer(offerOf(transfer, "TavrelSession-ios-Phone.log", content.size(), FileOfferPurpose::sessionLog), phone, logs);
    chunk(transfer, 0, bytesOf(content), phone);
    end(transfer, digestOf(bytesOf(content)), phone);
    EXPECT_EQ(statuses.back().state, FileTransferState::completed) << statuses.back().message;
    EXPECT_EQ(readAll(logs / "TavrelSession-ios-Phone.log"), content);
  }
  EXPECT_EQ(logsSaved.size(), 2u);
  EXPECT_EQ(entriesOf(logs), std::set<std::string>{"TavrelSession-ios-Phone.log"});
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(entriesOf(downloads).empty());
}

TEST_F(FileDropServiceTest, ASessionLogPieceIsAppendedToTheHeldCopy) {
  const fs::path logs = dir.path() / "Clients" / "Phone";
  const fs::path device = dir.path() / "device";
  fs::create_directories(logs);
  fs::create_directories(device);
  const std::string name = "TavrelSession-ios-Phone.log";
  std::ofstream(logs / name) << "line one\n";
  std::ofstream(device / name) << "line one\nline two\n";
  auto made = SessionLogPieces::make(device / name, 9, device);
  ASSERT_TRUE(made);
  const std::string payload = readAll(made->payload);
  const Uuid transfer = Uuid::random();
  msg::FileOffer piece = offerOf(transfer, name, payload.size(), FileOfferPurpose::sessionLog);
  piece.piece = made->piece;
  offer(piece, phone, logs);
  ASSERT_EQ(statuses.back().state, FileTransferState::accepted) << statuses.back().message;
  chunk(transfer, 0, bytesOf(payload), phone);
  end(transfer, digestOf(bytesOf(payload)), phone);
  EXPECT_EQ(statuses.back().state, FileTransferState::completed) << statuses.back().message;
  EXPECT_EQ(readAll(logs / name), "line one\nline two\n");
  EXPECT_EQ(entriesOf(logs), std::set<std::string>{name});
  // A piece that does not fit this copy is refused before anything is written.
  msg::FileOffer tooFar = piece;
  tooFar.transferID = Uuid::random();
  tooFar.piece->appendAt = 1000;
  offer(tooFar, phone, logs);
  EXPECT_EQ(statuses.back().state, FileTransferState::rejected);
  EXPECT_TRUE(statuses.back().message.starts_with("Session log piece refused: ")) << statuses.back().message;
  EXPECT_EQ(entriesOf(logs), std::set<std::string>{name});
}

TEST_F(FileDropServiceTest, ASessionLogIsKeptUnderALogNameTheFolderSweepLeavesAlone) {
  const fs::path logs = dir.path() / "Clients" / "Phone";
  fs::create_directories(logs);
  const std::pair<std::string, std::string> cases[] = {
      {"repor.part", "repor.part.log"}, {"x.result", "x.result.log"}, {"notes", "notes.log"}};
  for (const auto& [offered, kept] : cases) {
    const Uuid transfer = Uuid::random();
    offer(offerOf(transfer, offered, 3, FileOfferPurpose::sessionLog), phone, logs);
    chunk(transfer, 0, bytesOf("abc"), phone);
    end(transfer, digestOf(bytesOf("abc")), phone);
    EXPECT_EQ(statuses.back().state, FileTransferState::completed) << offered << ": " << statuses.back().message;
    EXPECT_EQ(readAll(logs / kept), "abc") << offered;
  }
  // Received as a day old, they outlive the sweep of stale pieces.
  const auto dayLater = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
                        2 * 24 * 3600.0;
  HostClientLogCollectorService::pruneFolder(logs, dayLater);
  EXPECT_EQ(entriesOf(logs), (std::set<std::string>{"repor.part.log", "x.result.log", "notes.log"}));
}

TEST_F(FileDropServiceTest, SessionLogsHaveASizeCap) {
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  const Uuid atCap = Uuid::random();
  offer(offerOf(atCap, "a.log", HostFileDropService::kSessionLogMaxBytes, FileOfferPurpose::sessionLog), phone, logs);
  EXPECT_EQ(statuses.back().state, FileTransferState::accepted);
  run([&] { service->peerDropped(phone); });
  offer(offerOf(Uuid::random(), "a.log", HostFileDropService::kSessionLogMaxBytes + 1, FileOfferPurpose::sessionLog),
        phone, logs);
  EXPECT_EQ(statuses.back().message, "That session log is larger than this computer takes");
}

}  // namespace
}  // namespace tavrel
