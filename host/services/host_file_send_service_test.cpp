#include "host/services/host_file_send_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto/sha256.h"
#include "base/manual_scheduler.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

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
  }
  void send(int times = 1) {
    scheduler.post([this, times] {
      for (int i = 0; i < times; ++i) service->send({file}, client, FileOfferPurpose::userFile);
    });
    scheduler.runUntilIdle();
  }

  ManualScheduler scheduler;
  std::shared_ptr<HostFileSendService> service = HostFileSendService::make(scheduler);
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  bool opens = true;
  std::vector<TavrelMessage> control;
  HostClientID client{Uuid::random()};
  testing::TempDir dir;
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
  EXPECT_EQ(refusal->message, "Your Mac is still sending the last file.");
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

}  // namespace
}  // namespace tavrel
