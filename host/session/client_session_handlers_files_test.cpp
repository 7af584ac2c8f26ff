#include <memory>
#include <optional>

#include "core/protocol/tavrel_constants.h"
#include "host/session/client_session_handlers_fixture.h"

namespace tavrel::testing {
namespace {

// Runs a task on the bench's main actor and keeps what it answers.
template <class T>
struct Launched {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  TaskHandle handle;
  bool done() const { return result->has_value(); }
  T& value() { return **result; }
};

template <class T>
Launched<T> launch(SessionBench& bench, Task<T> task) {
  Launched<T> launched;
  auto result = launched.result;
  launched.handle = std::move(task).start(bench.scheduler, [result](T value) { *result = std::move(value); });
  return launched;
}

ByteBuffer chunkOf(std::size_t size) { return ByteBuffer(Bytes(size, 0x5a)); }

class FileSendTest : public ClientSessionHandlersTest {
 protected:
  // An armed LAN client that announced the file lane (or not).
  HostClientID lanClient(bool announcesLane = true) {
    const HostClientID id = armedLANClient(phone);
    bench.onMain([&] {
      service().clientSession(id).setFeatures(announcesLane ? ClientFeatures::lanFileLane : ClientFeatures{});
    });
    return id;
  }

  FileSendStream openStream(HostClientID id) {
    auto opened = launch(bench, ClientSessionHandlers::openFileSendStream(bench.service, id, transfer));
    run();
    EXPECT_TRUE(opened.done());
    EXPECT_TRUE(opened.value().has_value());
    return *opened.value();
  }

  bool write(FileSendStream& stream, std::size_t size) {
    auto written = launch(bench, stream.write(chunkOf(size)));
    run();
    EXPECT_TRUE(written.done()) << "the write still waits";
    return written.done() && written.value();
  }

  void finish(FileSendStream& stream, const Bytes& digest) {
    auto done = std::make_shared<bool>(false);
    stream.finish(digest).start(bench.scheduler, [done] { *done = true; });
    run();
    EXPECT_TRUE(*done);
  }

  void status(HostClientID id, FileTransferState state, std::uint64_t bytes) {
    lanMessage(id, msg::FileStatus{transfer, state, bytes, ""}, true);
  }

  std::vector<std::uint64_t> chunkOffsets() {
    std::vector<std::uint64_t> out;
    for (const auto& send : lan().fileSends)
      if (const auto* chunk = send.message.getIf<msg::FileChunk>()) out.push_back(chunk->offset);
    return out;
  }

  TestPhone phone = TestPhone::make();
  Uuid transfer = Uuid::random();
  LogCapture log;
};

TEST_F(FileSendTest, ChunksCarryTheirOffsetsAndAFailedWriteKeepsIt) {
  const HostClientID id = lanClient();
  lan().openFileLanes.insert(id);
  FileSendStream stream = openStream(id);
  EXPECT_EQ(stream.chunkBytes, TavrelConstants::fileChunkBytesLANLane);

  EXPECT_TRUE(write(stream, 10));
  EXPECT_TRUE(write(stream, 20));
  lan().laneTakesMessages = false;
  EXPECT_FALSE(write(stream, 7));
  lan().laneTakesMessages = true;
  EXPECT_TRUE(write(stream, 5));
  EXPECT_EQ(chunkOffsets(), (std::vector<std::uint64_t>{0, 10, 30, 30}));
  for (const auto& send : lan().fileSends) EXPECT_TRUE(send.onLane);
  EXPECT_EQ(log.matching("fileSend on the file lane").size(), 1u);
}

TEST_F(FileSendTest, FinishEndsOnTheLaneAndFallsBackToAnEmptyEndOnTheControlConnection) {
  const HostClientID id = lanClient();
  lan().openFileLanes.insert(id);
  const Bytes digest(32, 0xab);

  FileSendStream stream = openStream(id);
  finish(stream, digest);
  ASSERT_TRUE(lan().fileSends.back().message.getIf<msg::FileEnd>());
  EXPECT_EQ(lan().fileSends.back().message.getIf<msg::FileEnd>()->sha256, digest);
  EXPECT_TRUE(sentOnLAN<msg::FileEnd>(id).empty());

  lan().laneTakesMessages = false;
  transfer = Uuid::random();
  FileSendStream refused = openStream(id);
  finish(refused, digest);
  const auto ends = sentOnLAN<msg::FileEnd>(id);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].transferID, transfer);
  EXPECT_TRUE(ends[0].sha256.empty());
}

TEST_F(FileSendTest, ALaneThatOpensAfterTwoSecondsIsUsedAtTheNextPoll) {
  const HostClientID id = lanClient();
  auto opened = launch(bench, ClientSessionHandlers::openFileSendStream(bench.service, id, transfer));
  bench.scheduler.advance(2.0);
  EXPECT_FALSE(opened.done());
  lan().openFileLanes.insert(id);
  bench.scheduler.advance(0.1);
  ASSERT_TRUE(opened.done());
  ASSERT_TRUE(opened.value());
  EXPECT_EQ(opened.value()->chunkBytes, TavrelConstants::fileChunkBytesLANLane);
  EXPECT_TRUE(log.matching("no file lane").empty());
}

TEST_F(FileSendTest, WithoutALaneTheControlConnectionCarriesPacedChunks) {
  struct Case {
    bool announcesLane;
    double openedAfter;
    std::size_t noLaneLines;
  };
  for (const Case& c : {Case{true, 3.0, 1}, Case{false, 0.0, 0}}) {
    SCOPED_TRACE(c.announcesLane);
    LogCapture lines;
    const HostClientID id = lanClient(c.announcesLane);
    auto opened = launch(bench, ClientSessionHandlers::openFileSendStream(bench.service, id, transfer));
    run();
    if (c.openedAfter > 0) {
      bench.scheduler.advance(c.openedAfter - 0.05);
      EXPECT_FALSE(opened.done());
      bench.scheduler.advance(0.2);
    }
    ASSERT_TRUE(opened.done());
    ASSERT_TRUE(opened.value());
    EXPECT_EQ(opened.value()->chunkBytes, TavrelConstants::fileChunkBytesLAN);
    EXPECT_EQ(lines.matching("fileSend — no file lane after 3s").size(), c.noLaneLines);
    EXPECT_EQ(lines.matching("fileSend on the control connection").size(), 1u);
    ASSERT_NE(service().findClientSession(id), nullptr);
    EXPECT_EQ(service().findClientSession(id)->fileSendAcks(), nullptr);

    lan().fileSends.clear();
    EXPECT_TRUE(write(*opened.value(), 100));
    ASSERT_EQ(lan().fileSends.size(), 1u);
    EXPECT_FALSE(lan().fileSends[0].onLane);
    EXPECT_TRUE(lan().fileSends[0].paced);
    bench.onMain([&] { service().removeClient(id); });
  }
}

TEST_F(FileSendTest, TheWindowHoldsTheSenderAMebibyteAheadOfWhatTheDeviceConfirmed) {
  const HostClientID id = lanClient();
  lan().openFileLanes.insert(id);
  FileSendStream stream = openStream(id);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(write(stream, 65'536));  // 1,048,576 sent

  status(id, FileTransferState::accepted, 0);
  auto waiting = launch(bench, stream.write(chunkOf(65'536)));  // through 1,114,112
  run();
  EXPECT_FALSE(waiting.done());

  status(id, FileTransferState::receiving, 65'536);
  ASSERT_TRUE(waiting.done());
  EXPECT_TRUE(waiting.value());

  auto next = launch(bench, stream.write(chunkOf(1)));  // through 1,114,113
  run();
  EXPECT_FALSE(next.done());
  // A smaller count later does not lower what was confirmed.
  status(id, FileTransferState::receiving, 100);
  EXPECT_FALSE(next.done());
  status(id, FileTransferState::receiving, 65'537);
  EXPECT_TRUE(next.done());
}

TEST_F(FileSendTest, AWaitingWriteAnswersFalseWhenTheTransferDiesStallsOrTheClientLeaves) {
  enum class Ending { rejected, stalled, removed, finished };
  for (Ending ending : {Ending::rejected, Ending::stalled, Ending::removed, Ending::finished}) {
    SCOPED_TRACE(static_cast<int>(ending));
    LogCapture lines;
    transfer = Uuid::random();
    const HostClientID id = lanClient();
    lan().openFileLanes.insert(id);
    FileSendStream stream = openStream(id);
    ASSERT_TRUE(write(stream, TavrelConstants::fileSendUnacknowledgedWindow));
    const std::size_t sendsBefore = lan().fileSends.size();
    auto waiting = launch(bench, stream.write(chunkOf(1)));
    run();
    ASSERT_FALSE(waiting.done());

    switch (ending) {
      case Ending::rejected: status(id, FileTransferState::rejected, 0); break;
      case Ending::stalled:
        bench.scheduler.advance(TavrelConstants::fileTransferStallTimeout - 0.5);
        EXPECT_FALSE(waiting.done());
        bench.scheduler.advance(1.0);
        break;
      case Ending::removed: bench.onMain([&] { service().removeClient(id); }); break;
      case Ending::finished: finish(stream, Bytes{}); break;
    }
    ASSERT_TRUE(waiting.done());
    EXPECT_FALSE(waiting.value());
    EXPECT_EQ(lines.matching("fileSend — the device took nothing more for 30s").size(), 1u);
    // Nothing more of the transfer went out (a finish sends only its end).
    for (std::size_t i = sendsBefore; i < lan().fileSends.size(); ++i)
      EXPECT_FALSE(lan().fileSends[i].message.getIf<msg::FileChunk>());
    if (ending != Ending::removed) bench.onMain([&] { service().removeClient(id); });
  }
}

TEST_F(FileSendTest, ACancelledLaneWaitStopsPollingAndOpensNothing) {
  const HostClientID id = lanClient();
  auto opened = launch(bench, ClientSessionHandlers::openFileSendStream(bench.service, id, transfer));
  bench.scheduler.advance(0.55);
  const int lookups = lan().fileLaneLookups;
  EXPECT_GE(lookups, 5);
  opened.handle.cancel();
  run();
  ASSERT_TRUE(opened.done());
  EXPECT_FALSE(opened.value().has_value());
  bench.scheduler.advance(5.0);
  EXPECT_EQ(lan().fileLaneLookups, lookups);
  EXPECT_TRUE(log.matching("no file lane").empty());
  EXPECT_TRUE(log.matching("fileSend on").empty());
}

TEST_F(FileSendTest, ACancelledWriteAnswersFalseWithoutBlamingTheDevice) {
  const HostClientID id = lanClient();
  lan().openFileLanes.insert(id);
  FileSendStream stream = openStream(id);
  ASSERT_TRUE(write(stream, TavrelConstants::fileSendUnacknowledgedWindow));
  auto waiting = launch(bench, stream.write(chunkOf(1)));
  run();
  waiting.handle.cancel();
  run();
  ASSERT_TRUE(waiting.done());
  EXPECT_FALSE(waiting.value());
  EXPECT_TRUE(log.matching("took nothing more").empty());
}

TEST_F(FileSendTest, APeerToPeerClientGetsTheTransportsStreamWithoutWaitingOrABook) {
  const HostClientID id = bench.addP2PClient();
  FileSendStream given;
  given.chunkBytes = TavrelConstants::fileChunkBytesP2P;
  p2p().fileStream = given;
  auto opened = launch(bench, ClientSessionHandlers::openFileSendStream(bench.service, id, transfer));
  run();
  ASSERT_TRUE(opened.done());
  ASSERT_TRUE(opened.value());
  EXPECT_EQ(opened.value()->chunkBytes, TavrelConstants::fileChunkBytesP2P);
  EXPECT_EQ(lan().fileLaneLookups, 0);
  ASSERT_NE(service().findClientSession(id), nullptr);
  EXPECT_EQ(service().findClientSession(id)->fileSendAcks(), nullptr);
}

TEST_F(FileSendTest, AClientWithoutATransportGetsNoStream) {
  auto opened =
      launch(bench, ClientSessionHandlers::openFileSendStream(bench.service, HostClientID{Uuid::random()}, transfer));
  run();
  ASSERT_TRUE(opened.done());
  EXPECT_FALSE(opened.value().has_value());
}

}  // namespace
}  // namespace tavrel::testing
