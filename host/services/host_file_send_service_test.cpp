#include "host/services/host_file_send_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto/sha256.h"
#include "base/manual_scheduler.h"
#include "core/protocol/tavrel_constants.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_listing.h"

namespace tavrel {
namespace {

// What the device side of one stream saw.
struct Seen {
  std::vector<Bytes> chunks;
  std::optional<Bytes> end;
  int refuseAfter = -1;  // the write with this index answers false
};

Task<bool> take(std::shared_ptr<Seen> seen, ByteBuffer chunk) {
  if (static_cast<int>(seen->chunks.size()) == seen->refuseAfter) co_return false;
  seen->chunks.push_back(chunk.toBytes());
  co_return true;
}

Task<void> end(std::shared_ptr<Seen> seen, Bytes digest) {
  seen->end = std::move(digest);
  co_return;
}

Task<std::optional<FileSendStream>> streamInto(std::shared_ptr<Seen> seen, bool opens) {
  if (!opens) co_return std::nullopt;
  FileSendStream stream;
  stream.chunkBytes = 4;
  stream.write = [seen](ByteBuffer chunk) { return take(seen, std::move(chunk)); };
  stream.finish = [seen](Bytes digest) { return end(seen, std::move(digest)); };
  co_return stream;
}

class HostFileSendServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service->onControl = [this](HostClientID, const TavrelMessage& message) { control.push_back(message); };
    service->openStream = [this](HostClientID, Uuid) { return streamInto(seen, opens); };
    std::ofstream(file, std::ios::binary) << "0123456789";
    std::filesystem::create_directories(temporary);
  }
  void send(int times = 1) {
    scheduler.post([this, times] {
      for (int i = 0; i < times; ++i) service->send({file}, client, FileOfferPurpose::userFile);
    });
    scheduler.runUntilIdle();
  }

  void sendPaths(std::vector<std::filesystem::path> paths) {
    scheduler.post([this, paths] { service->send(paths, client, FileOfferPurpose::userFile); });
    scheduler.runUntilIdle();
  }

  ManualScheduler scheduler;
  testing::TempDir dir;
  std::filesystem::path temporary = dir.path() / "tmp";
  std::shared_ptr<HostFileSendService> service = HostFileSendService::make(scheduler, scheduler, temporary);
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  bool opens = true;
  std::vector<TavrelMessage> control;
  HostClientID client{Uuid::random()};
  std::filesystem::path file = dir.path() / "notes.txt";
  testing::LogCapture log;
};

TEST_F(HostFileSendServiceTest, OffersTheFileThenWritesItInPiecesAndEndsWithItsDigest) {
  send();
  ASSERT_FALSE(control.empty());
  const auto* offer = control[0].getIf<msg::FileOffer>();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->fileName, "notes.txt");
  EXPECT_EQ(offer->totalBytes, 10u);
  EXPECT_EQ(offer->purpose, FileOfferPurpose::userFile);
  std::vector<std::string> pieces;
  for (const auto& chunk : seen->chunks) pieces.emplace_back(chunk.begin(), chunk.end());
  EXPECT_EQ(pieces, (std::vector<std::string>{"0123", "4567", "89"}));
  const auto digest = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>("0123456789"), 10));
  EXPECT_EQ(seen->end, Bytes(digest.begin(), digest.end()));
  EXPECT_FALSE(service->isSending(client));
}

TEST_F(HostFileSendServiceTest, ASecondSendWhileOneRunsIsRefused) {
  send(2);
  ASSERT_EQ(control.size(), 2u);
  const auto* refusal = control[0].getIf<msg::FileStatus>();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->state, FileTransferState::rejected);
  EXPECT_EQ(refusal->message, "Your computer is still sending the last file.");
  EXPECT_EQ(log.matching("fileSend busy — refusing request").size(), 1u);
}

TEST_F(HostFileSendServiceTest, AFailedWriteOrNoStreamGivesTheTransferUp) {
  seen->refuseAfter = 1;
  send();
  EXPECT_EQ(seen->chunks.size(), 1u);
  ASSERT_TRUE(seen->end);
  EXPECT_TRUE(seen->end->empty());
  EXPECT_FALSE(service->isSending(client));

  opens = false;
  send();
  EXPECT_EQ(log.matching("fileSend could not open the file stream").size(), 1u);
  EXPECT_FALSE(service->isSending(client));
}

TEST_F(HostFileSendServiceTest, AFolderGoesAsAZipArchiveThatIsRemovedOnceSent) {
  const auto album = dir.path() / "Album";
  std::filesystem::create_directories(album / "inside");
  std::ofstream(album / "a.txt") << "alpha";
  std::ofstream(album / "inside" / "b.txt") << "beta";
  sendPaths({album});

  ASSERT_FALSE(control.empty());
  const auto* offer = control[0].getIf<msg::FileOffer>();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->fileName, "Album.zip");
  Bytes archive;
  for (const auto& chunk : seen->chunks) archive.insert(archive.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(offer->totalBytes, archive.size());
  const auto digest = crypto::sha256(archive);
  EXPECT_EQ(seen->end, Bytes(digest.begin(), digest.end()));
  const auto received = dir.path() / "received.zip";
  std::ofstream(received, std::ios::binary)
      .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  EXPECT_EQ(testing::zipListing(received), (std::map<std::string, std::string>{{"Album/", ""},
                                                                               {"Album/a.txt", "alpha"},
                                                                               {"Album/inside/", ""},
                                                                               {"Album/inside/b.txt", "beta"}}));
  EXPECT_TRUE(std::filesystem::is_empty(temporary)) << "the archive is removed after the send";
  EXPECT_FALSE(service->isSending(client));
}

TEST_F(HostFileSendServiceTest, AFolderThatCannotBePackedIsRefusedWithASentenceAndTheNextFileGoesOn) {
  auto deep = dir.path() / "Deep";
  for (int i = 0; i <= FolderPacker::kMaxDepth; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  sendPaths({dir.path() / "Deep", file});

  ASSERT_EQ(control.size(), 2u);
  const auto* refusal = control[0].getIf<msg::FileStatus>();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->transferID, TavrelConstants::noTransferID);
  EXPECT_EQ(refusal->state, FileTransferState::rejected);
  EXPECT_EQ(refusal->message, folderPackSentence(FolderPackError::tooLarge));
  EXPECT_EQ(log.matching("fileSend could not pack Deep — too large").size(), 1u);
  const auto* offer = control[1].getIf<msg::FileOffer>();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->fileName, "notes.txt");
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST_F(HostFileSendServiceTest, AClientThatLeavesDuringTheSendTakesTheArchiveWithIt) {
  const auto album = dir.path() / "Album";
  std::filesystem::create_directories(album);
  std::ofstream(album / "a.txt") << std::string(1000, 'a');
  // The device stops taking chunks: the send waits in its first write.
  service->openStream = [](HostClientID, Uuid) -> Task<std::optional<FileSendStream>> {
    FileSendStream stream;
    stream.chunkBytes = 4;
    stream.write = [](ByteBuffer) -> Task<bool> {
      const bool waited = co_await sleep(3600);
      co_return waited;
    };
    stream.finish = [](Bytes) -> Task<void> { co_return; };
    co_return stream;
  };
  sendPaths({album});
  ASSERT_TRUE(service->isSending(client));
  EXPECT_FALSE(std::filesystem::is_empty(temporary)) << "the archive is there while it is sent";
  scheduler.post([this] { service->peerDropped(client); });
  scheduler.runUntilIdle();
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

}  // namespace
}  // namespace tavrel
