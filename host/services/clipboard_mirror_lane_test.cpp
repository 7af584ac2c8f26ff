#include "host/services/clipboard_mirror_lane.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/manual_scheduler.h"

namespace tavrel {
namespace {

struct Seen {
  std::vector<Bytes> chunks;
  std::optional<Bytes> end;
};

Task<bool> take(std::shared_ptr<Seen> seen, ByteBuffer chunk) {
  seen->chunks.push_back(chunk.toBytes());
  co_return true;
}

Task<void> finish(std::shared_ptr<Seen> seen, Bytes digest) {
  seen->end = std::move(digest);
  co_return;
}

Task<std::optional<FileSendStream>> streamInto(std::shared_ptr<Seen> seen, bool opens) {
  if (!opens) co_return std::nullopt;
  FileSendStream stream;
  stream.chunkBytes = 4;
  stream.write = [seen](ByteBuffer chunk) { return take(seen, std::move(chunk)); };
  stream.finish = [seen](Bytes digest) { return finish(seen, std::move(digest)); };
  co_return stream;
}

class ClipboardMirrorLaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lane->onControl = [this](HostClientID, const TavrelMessage& message) { control.push_back(message); };
    lane->openStream = [this](HostClientID, Uuid) {
      streams.push_back(std::make_shared<Seen>());
      return streamInto(streams.back(), opens);
    };
  }
  template <class F>
  void run(F f) {
    scheduler.post(std::move(f));
    scheduler.runUntilIdle();
  }
  std::vector<msg::FileOffer> offers() const {
    std::vector<msg::FileOffer> out;
    for (const auto& m : control) {
      if (const auto* offer = m.getIf<msg::FileOffer>()) out.push_back(*offer);
    }
    return out;
  }
  bool answer(Uuid transfer, FileTransferState state) {
    bool taken = false;
    run([&] { taken = lane->noteStatus(msg::FileStatus{transfer, state, 0, ""}, transfer, phone); });
    return taken;
  }

  ManualScheduler scheduler;
  std::shared_ptr<HostClipboardMirrorLaneService> lane = HostClipboardMirrorLaneService::make(scheduler);
  std::vector<TavrelMessage> control;
  std::vector<std::shared_ptr<Seen>> streams;
  bool opens = true;
  HostClientID phone{Uuid::random()};
};

TEST_F(ClipboardMirrorLaneTest, TheTextGoesAsAMirrorFileWithItsDigest) {
  const std::string text = "copied on the host ✓";
  run([&] { lane->mirror(text, phone); });
  const auto sent = offers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].purpose, FileOfferPurpose::clipboardMirror);
  EXPECT_EQ(sent[0].fileName, "Clipboard.txt");
  EXPECT_EQ(sent[0].totalBytes, text.size());
  ASSERT_EQ(streams.size(), 1u);
  Bytes joined;
  for (const auto& chunk : streams[0]->chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(std::string(joined.begin(), joined.end()), text);
  const auto digest = crypto::sha256(ByteView(joined));
  EXPECT_EQ(streams[0]->end, Bytes(digest.begin(), digest.end()));
  // Its statuses are the lane's; others are not.
  EXPECT_TRUE(answer(sent[0].transferID, FileTransferState::receiving));
  EXPECT_TRUE(answer(sent[0].transferID, FileTransferState::completed));
  EXPECT_FALSE(lane->isBusy(phone));
  EXPECT_FALSE(answer(Uuid::random(), FileTransferState::completed));
}

TEST_F(ClipboardMirrorLaneTest, ANewerTextReplacesTheOneWaitingAndGoesAfterTheAnswer) {
  run([&] {
    lane->mirror("first", phone);
    lane->mirror("second", phone);
    lane->mirror("third", phone);
  });
  ASSERT_EQ(offers().size(), 1u);
  EXPECT_EQ(lane->waiting(phone), "third");
  EXPECT_TRUE(answer(offers()[0].transferID, FileTransferState::completed));
  ASSERT_EQ(offers().size(), 2u);
  EXPECT_EQ(offers()[1].totalBytes, 5u);
  EXPECT_EQ(lane->waiting(phone), std::nullopt);
  // A refusal moves on too; without an answer the lane waits 30 s at most.
  run([&] { lane->mirror("fourth", phone); });
  EXPECT_TRUE(answer(offers()[1].transferID, FileTransferState::rejected));
  ASSERT_EQ(offers().size(), 3u);
  run([&] { lane->mirror("fifth", phone); });
  scheduler.advance(29);
  EXPECT_EQ(offers().size(), 3u);
  scheduler.advance(2);
  EXPECT_EQ(offers().size(), 4u);
}

TEST_F(ClipboardMirrorLaneTest, WithoutAStreamTheTextGoesAsAMessage) {
  opens = false;
  run([&] { lane->mirror("plain", phone); });
  ASSERT_EQ(control.size(), 2u);
  ASSERT_TRUE(control[1].is<msg::ClipboardText>());
  EXPECT_EQ(control[1].getIf<msg::ClipboardText>()->text, "plain");
  EXPECT_FALSE(lane->isBusy(phone));
  run([&] { lane->mirror("", phone); });
  EXPECT_TRUE(control.back().is<msg::ClipboardText>());
}

TEST_F(ClipboardMirrorLaneTest, AClientThatLeavesIsForgotten) {
  run([&] { lane->mirror("a", phone); });
  run([&] { lane->mirror("b", phone); });
  run([&] { lane->peerDropped(phone); });
  EXPECT_FALSE(lane->isBusy(phone));
  scheduler.advance(60);
  EXPECT_EQ(offers().size(), 1u);
}

}  // namespace
}  // namespace tavrel
