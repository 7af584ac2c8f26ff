// File lanes and file sends over real loopback sockets: the host's side is the service, the
// device's side the reference client's lane and a dialled control connection.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tcp_message_framer.h"
#include "host/transport/host_network_service_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/tavrel-client/file_lane_client.h"
#include "tools/tavrel-client/lan_session_pair.h"

namespace tavrel {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;
using testing::HostNetworkServiceFixture;
using testing::LogCapture;
using Ticket = HostNetworkService::FileLaneTicket;

constexpr std::string_view kRefused = "TavrelMac: filelane refused a connection — ";

msg::FileChunk chunk(const Uuid& transfer, std::size_t bytes, std::uint64_t offset = 0) {
  return msg::FileChunk{transfer, offset, Bytes(bytes, 0x5a)};
}

// A dialled connection the test drives byte by byte; it notes when the host ends it.
struct RawDial {
  std::shared_ptr<TcpConnection> connection;
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

// The device's control connection: every frame the host sends is kept, in order.
struct DeviceControl {
  HostClientID id;
  std::shared_ptr<TcpConnection> connection;
  LANSessionPair keys;
  std::shared_ptr<TCPMessageFramer> framer = std::make_shared<TCPMessageFramer>(16 * 1024 * 1024);
  std::shared_ptr<std::vector<ByteBuffer>> frames = std::make_shared<std::vector<ByteBuffer>>();
  std::shared_ptr<bool> reading = std::make_shared<bool>(true);
};

struct LaneClosing {
  HostClientID client;
  std::vector<Uuid> transfers;
  std::string reason;
};

class HostNetworkServiceFileLaneTest : public HostNetworkServiceFixture {
 protected:
  void SetUp() override {
    HostNetworkServiceFixture::SetUp();
    wireUp();
  }

  // Records lane closings too, and starts the service.
  void wireUp() {
    auto callbacks = recordingCallbacks();
    callbacks.onFileLaneClosed = [this](HostClientID id, const std::vector<Uuid>& transfers, const std::string& why) {
      closings.push_back({id, transfers, why});
    };
    service->setCallbacks(std::move(callbacks));
    startService();
  }

  void TearDown() override {
    lanes.clear();
    HostNetworkServiceFixture::TearDown();
  }

  // A client with a control connection and, unless `arm` is false, an armed LAN session.
  DeviceControl connectClient(bool arm = true) {
    DeviceControl device;
    const std::size_t before = ready.size();
    device.connection = sockets().dial(hostEndpoint());
    device.connection->start(scheduler);
    EXPECT_TRUE(pumpUntil([&] { return ready.size() > before; }));
    device.id = ready.back();
    device.keys = *makeLANSessionPair();
    readControl(device);
    if (arm) {
      service->sendLANSessionAccept(device.id, device.keys.macEphPublic, Bytes(64, 1), device.keys.host);
      service->armLANSession(device.id);
    }
    return device;
  }

  // The handler holds the connection weakly: a connection that owned its own handler would
  // never be freed.
  void readControl(const DeviceControl& device) {
    readControl(device.connection, device.framer, device.frames, device.reading);
  }
  void readControl(std::weak_ptr<TcpConnection> weak, std::shared_ptr<TCPMessageFramer> framer,
                   std::shared_ptr<std::vector<ByteBuffer>> frames, std::shared_ptr<bool> reading) {
    auto connection = weak.lock();
    if (!connection) return;
    connection->receive(1, 1 << 20, [this, weak, framer, frames, reading](ByteBuffer bytes, bool complete,
                                                                          const std::optional<NetError>& error) {
      if (!bytes.empty()) {
        auto cut = framer->append(bytes.view());
        ASSERT_TRUE(cut);
        frames->insert(frames->end(), cut->begin(), cut->end());
      }
      if (complete || error || !*reading) return;
      readControl(weak, framer, frames, reading);
    });
  }

  // The host's messages to the device after its plain session accept, opened in order.
  std::vector<TavrelMessage> sealedMessagesTo(const DeviceControl& device) {
    std::vector<TavrelMessage> out;
    for (std::size_t i = 1; i < device.frames->size(); ++i) {
      auto body = device.keys.device->openTCPBodyServerToClient((*device.frames)[i].view());
      EXPECT_TRUE(body);
      if (body) out.push_back(*TavrelBinaryCodec::decode(ByteView(*body)));
    }
    return out;
  }

  std::optional<Ticket> grant(HostClientID id) {
    auto answer = service->grantFileLane(id);
    auto result = std::make_shared<std::optional<std::optional<Ticket>>>();
    answer.onSettled(scheduler, [result](std::optional<Ticket> ticket) { *result = std::move(ticket); });
    EXPECT_TRUE(pumpUntil([&] { return result->has_value(); }));
    return result->value_or(std::nullopt);
  }

  struct Lane {
    std::shared_ptr<FileLaneClient> client;
    std::shared_ptr<bool> accepted = std::make_shared<bool>(false);
    std::shared_ptr<std::vector<TavrelMessage>> received = std::make_shared<std::vector<TavrelMessage>>();
    std::shared_ptr<std::optional<std::string>> closed = std::make_shared<std::optional<std::string>>();
  };

  Lane dialLane(const Ticket& ticket, const DeviceControl& device) {
    Lane lane;
    FileLaneClient::Events events;
    events.onAccepted = [accepted = lane.accepted] { *accepted = true; };
    events.onMessage = [received = lane.received](const TavrelMessage& message) { received->push_back(message); };
    events.onClosed = [closed = lane.closed](const std::string& reason) { *closed = reason; };
    lane.client = *FileLaneClient::dial(sockets(), scheduler, NetEndpoint{"127.0.0.1", ticket.port}, ticket.token,
                                        *device.keys.device, std::move(events));
    lanes.push_back(lane.client);
    return lane;
  }

  // A lane admitted and accepted end to end.
  Lane openLane(const DeviceControl& device) {
    const auto ticket = grant(device.id);
    EXPECT_TRUE(ticket);
    if (!ticket) return {};
    Lane lane = dialLane(*ticket, device);
    EXPECT_TRUE(pumpUntil([&] { return *lane.accepted && service->fileLane(device.id) != nullptr; }));
    return lane;
  }

  RawDial dialRaw(std::uint16_t port) {
    RawDial dial;
    dial.connection = sockets().dial(NetEndpoint{"127.0.0.1", port});
    dial.connection->start(scheduler);
    watchEnd(dial.connection, dial.ended);
    return dial;
  }

  void watchEnd(const std::shared_ptr<TcpConnection>& connection, std::shared_ptr<bool> ended) {
    std::weak_ptr<TcpConnection> weak = connection;
    connection->receive(1, 4096, [this, weak, ended](ByteBuffer, bool complete, const std::optional<NetError>& error) {
      if (complete || error) {
        *ended = true;
      } else if (auto alive = weak.lock()) {
        watchEnd(alive, ended);
      }
    });
  }

  static Bytes helloFrame(const Ticket& ticket, const DeviceControl& device) {
    auto crypto = device.keys.device->makeFileLaneCrypto(ticket.token);
    auto body = LANFileLaneFraming::helloBody(ticket.token, **crypto);
    return TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(*body));
  }

  // Runs a send on the main actor (the scheduler) and pumps until it answers.
  // With `alive`, virtual time moves on in 1 s steps (answering the heartbeat) until it does.
  std::optional<bool> run(Task<bool> task, const DeviceControl* alive = nullptr) {
    auto result = std::make_shared<std::optional<bool>>();
    std::move(task).start(scheduler, [result](bool value) { *result = value; });
    bool done = false;
    if (alive) {
      for (int step = 0; step < 300 && !result->has_value(); ++step) {
        scheduler.runUntilIdle();
        if (!result->has_value()) advanceKeepingAlive(*alive, 1.0);
      }
      done = result->has_value();
    } else {
      done = pumpUntil([&] { return result->has_value(); });
    }
    EXPECT_TRUE(done);
    return *result;
  }

  // Moves virtual time in 1 s steps while the device answers the heartbeat, as a live
  // device does, so the control connection outlives the wait.
  void advanceKeepingAlive(const DeviceControl& device, double seconds) {
    for (double done = 0; done < seconds; done += 1.0) {
      sendPong(device);
      settle();
      scheduler.advance(std::min(1.0, seconds - done));
    }
  }

  static void sendPong(const DeviceControl& device) {
    auto sealed = device.keys.device->sealTCPBodyClientToServer(TavrelBinaryCodec::encode(msg::Pong{}));
    device.connection->send(ByteBuffer(TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(*sealed))));
  }

  std::vector<LaneClosing> closingsOf(HostClientID id) const {
    std::vector<LaneClosing> out;
    for (const auto& closing : closings) {
      if (closing.client == id) out.push_back(closing);
    }
    return out;
  }

  std::vector<LaneClosing> closings;
  std::vector<std::shared_ptr<FileLaneClient>> lanes;
};

// --- The road of one lane.

TEST_F(HostNetworkServiceFileLaneTest, GrantedLaneCarriesChunksAndEndsBothWays) {
  LogCapture log;
  DeviceControl device = connectClient();
  const auto ticket = grant(device.id);
  ASSERT_TRUE(ticket);
  EXPECT_NE(ticket->port, 0);
  EXPECT_NE(ticket->port, service->listenerPort());
  EXPECT_NE(ticket->token, (std::array<std::uint8_t, 16>{}));
  EXPECT_TRUE(log.contains("TavrelMac:client=" + device.id.shortID() + " filelane granted port=" +
                           std::to_string(ticket->port)));

  Lane lane = dialLane(*ticket, device);
  ASSERT_TRUE(pumpUntil([&] { return *lane.accepted && service->fileLane(device.id) != nullptr; }));
  EXPECT_TRUE(log.contains("TavrelMac:client=" + device.id.shortID() + " filelane up"));

  // Device to host: in order, on the lane's client, with the open transfers tracked.
  const Uuid finished = Uuid::random();
  const Uuid unfinished = Uuid::random();
  ASSERT_TRUE(lane.client->send(chunk(finished, 1000)));
  ASSERT_TRUE(lane.client->send(msg::FileEnd{finished, Bytes(32, 7)}));
  ASSERT_TRUE(lane.client->send(chunk(unfinished, 70'000, 4096)));
  ASSERT_TRUE(pumpUntil([&] { return messagesFrom(device.id).size() == 3; }));
  EXPECT_THAT(messagesFrom(device.id), ElementsAre(TavrelMessage(chunk(finished, 1000)),
                                                   TavrelMessage(msg::FileEnd{finished, Bytes(32, 7)}),
                                                   TavrelMessage(chunk(unfinished, 70'000, 4096))));

  // Host to device: each send answers true and arrives in order.
  const Uuid outgoing = Uuid::random();
  EXPECT_EQ(run(service->sendFileLaneMessage(device.id, chunk(outgoing, 65'536))), true);
  EXPECT_EQ(run(service->sendFileLaneMessage(device.id, msg::FileEnd{outgoing, Bytes(32, 9)})), true);
  ASSERT_TRUE(pumpUntil([&] { return lane.received->size() == 2; }));
  EXPECT_THAT(*lane.received, ElementsAre(TavrelMessage(chunk(outgoing, 65'536)),
                                          TavrelMessage(msg::FileEnd{outgoing, Bytes(32, 9)})));

  // The device closes: reported once, with the transfer it left open.
  lane.client->close();
  ASSERT_TRUE(pumpUntil([&] { return !closings.empty(); }));
  settle();
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_EQ(closings[0].client, device.id);
  EXPECT_THAT(closings[0].transfers, ElementsAre(unfinished));
  EXPECT_EQ(closings[0].reason, "the device closed it");
  EXPECT_EQ(service->fileLane(device.id), nullptr);
  EXPECT_EQ(log.count("filelane closed — the device closed it (open transfers 1)"), 1u);
  EXPECT_EQ(run(service->sendFileLaneMessage(device.id, chunk(outgoing, 10))), false);
}

// A receiver that asks for chunks as they were opened gets each chunk's fields and bytes there
// (sealed by the device's own chunk sealing or as a message, the same frame); ends still come
// as messages, and the lane still knows which transfers it holds open.
class HostNetworkServiceFileLaneChunkTest : public HostNetworkServiceFileLaneTest {
 protected:
  void SetUp() override {
    HostNetworkServiceFixture::SetUp();
    auto callbacks = recordingCallbacks();
    callbacks.onFileLaneClosed = [this](HostClientID id, const std::vector<Uuid>& transfers, const std::string& why) {
      closings.push_back({id, transfers, why});
    };
    callbacks.onFileLaneChunk = [this](HostClientID id, SharedFileChunk&& chunk) {
      chunks.emplace_back(id, std::move(chunk));
    };
    service->setCallbacks(std::move(callbacks));
    startService();
  }

  std::vector<std::pair<HostClientID, SharedFileChunk>> chunks;
};

TEST_F(HostNetworkServiceFileLaneChunkTest, ChunksArriveAsTheyWereOpenedAndEndsAsMessages) {
  DeviceControl device = connectClient();
  Lane lane = openLane(device);
  const Uuid finished = Uuid::random();
  const Uuid unfinished = Uuid::random();
  Bytes pattern(65'536);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 13 + 1);
  ASSERT_TRUE(lane.client->sendChunk(finished, 0, ByteView(pattern)));
  ASSERT_TRUE(lane.client->send(chunk(finished, 100, 65'536)));
  ASSERT_TRUE(lane.client->send(msg::FileEnd{finished, Bytes(32, 7)}));
  ASSERT_TRUE(lane.client->send(chunk(unfinished, 0)));
  ASSERT_TRUE(pumpUntil([&] { return chunks.size() == 3 && messagesFrom(device.id).size() == 1; }));
  // How the frames fell into reads is the sockets' business; the last one sent ends its read.
  EXPECT_FALSE(chunks.back().second.moreFollow);
  for (auto& [id, chunk] : chunks) chunk.moreFollow = false;
  const std::vector<std::pair<HostClientID, SharedFileChunk>> expected = {
      {device.id, {finished, 0, ByteBuffer::copyOf(pattern)}},
      {device.id, {finished, 65'536, ByteBuffer(Bytes(100, 0x5a))}},
      {device.id, {unfinished, 0, ByteBuffer()}}};
  EXPECT_EQ(chunks, expected);
  EXPECT_THAT(messagesFrom(device.id), ElementsAre(TavrelMessage(msg::FileEnd{finished, Bytes(32, 7)})));

  lane.client->close();
  ASSERT_TRUE(pumpUntil([&] { return !closings.empty(); }));
  EXPECT_THAT(closings[0].transfers, ElementsAre(unfinished));
}

// Many times the lane's window each way: the host seals the next chunk while earlier ones are
// still being written, and reads on while it opens what it has; every chunk arrives, in order.
TEST_F(HostNetworkServiceFileLaneTest, ALongTransferArrivesWholeAndInOrderBothWays) {
  DeviceControl device = connectClient();
  Lane lane = openLane(device);
  constexpr std::size_t kChunks = 40;  // 2.5 MB, ten times the window
  const Uuid transfer = Uuid::random();
  std::vector<TavrelMessage> expected;
  for (std::size_t i = 0; i < kChunks; ++i) {
    Bytes bytes(65'536);
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>(i * 7 + b);
    expected.push_back(msg::FileChunk{transfer, i * 65'536, std::move(bytes)});
  }

  // Every other chunk is sealed straight from its bytes, as the session sends a file's.
  for (std::size_t i = 0; i < kChunks; ++i) {
    const auto& chunk = *expected[i].getIf<msg::FileChunk>();
    const std::optional<bool> taken =
        i % 2 == 0 ? run(service->sendFileLaneMessage(device.id, expected[i]))
                   : run(service->sendFileLaneChunk(device.id, chunk.transferID, chunk.offset,
                                                    ByteBuffer::copyOf(chunk.bytes)));
    ASSERT_EQ(taken, true) << i;
  }
  ASSERT_TRUE(pumpUntil([&] { return lane.received->size() == kChunks; }));
  EXPECT_EQ(*lane.received, expected);

  for (const auto& message : expected) ASSERT_TRUE(lane.client->send(message));
  ASSERT_TRUE(pumpUntil([&] { return messagesFrom(device.id).size() == kChunks; }));
  EXPECT_EQ(messagesFrom(device.id), expected);
  EXPECT_THAT(closings, IsEmpty());
}

TEST_F(HostNetworkServiceFileLaneTest, SendsBeyondTheWindowGoAsCompletionsMakeRoomWithoutTimePassing) {
  DeviceControl device = connectClient();
  Lane lane = openLane(device);
  // Twenty chunks asked for at once: five times the lane's window. Those past it wait for
  // the completions of earlier ones, not for a later look, so all go at this very instant.
  constexpr std::size_t kChunks = 20;
  const Uuid transfer = Uuid::random();
  std::vector<TavrelMessage> expected;
  std::vector<std::optional<bool>> answers(kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) {
    expected.push_back(msg::FileChunk{transfer, i * 65'536, Bytes(65'536, static_cast<std::uint8_t>(i))});
    // Those taken at once and those that wait keep their order, whichever road they take.
    Task<bool> send = i % 3 == 0 ? service->sendFileLaneChunk(device.id, transfer, i * 65'536,
                                                              ByteBuffer(Bytes(65'536, static_cast<std::uint8_t>(i))))
                                 : service->sendFileLaneMessage(device.id, expected.back());
    std::move(send).start(scheduler, [&answers, i](bool taken) { answers[i] = taken; });
  }
  const double before = scheduler.now();
  ASSERT_TRUE(pumpUntil([&] { return lane.received->size() == kChunks; }));
  EXPECT_EQ(scheduler.now(), before);
  EXPECT_THAT(answers, Each(Optional(true)));
  EXPECT_EQ(*lane.received, expected);
  EXPECT_THAT(closings, IsEmpty());
}

TEST_F(HostNetworkServiceFileLaneTest, GrantsAnswerNoneWithoutAnArmedSession) {
  DeviceControl handshaking = connectClient(false);
  service->sendLANSessionAccept(handshaking.id, handshaking.keys.macEphPublic, Bytes(64, 1), handshaking.keys.host);
  DeviceControl plain = connectClient(false);
  EXPECT_EQ(grant(HostClientID{Uuid::random()}), std::nullopt);
  EXPECT_EQ(grant(handshaking.id), std::nullopt);
  EXPECT_EQ(grant(plain.id), std::nullopt);
  // Two grants share the one listener.
  DeviceControl armed = connectClient();
  const auto first = grant(armed.id);
  const auto second = grant(armed.id);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->port, second->port);
  EXPECT_NE(first->token, second->token);
}

TEST_F(HostNetworkServiceFileLaneTest, ALaneListenerThatCannotBeMadeAnswersNoneAndTheNextGrantTriesAgain) {
  int refusals = 1;
  service.reset();
  scheduler.runUntilIdle();
  network.setListenFault([&](const std::string&, const TcpListener::Options& options) -> std::optional<NetError> {
    const bool fileLane = options.parameters.trafficClass == TrafficClass::background;
    if (fileLane && refusals > 0) {
      --refusals;
      return NetError::of(std::errc::address_not_available);
    }
    return std::nullopt;
  });
  makeService();
  wireUp();
  LogCapture log;
  DeviceControl device = connectClient();
  EXPECT_EQ(grant(device.id), std::nullopt);
  EXPECT_TRUE(log.contains("TavrelMac: filelane listener could not be made — "));
  const auto ticket = grant(device.id);
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(log.contains("TavrelMac: filelane listener ready port=" + std::to_string(ticket->port)));
  Lane lane = dialLane(*ticket, device);
  EXPECT_TRUE(pumpUntil([&] { return *lane.accepted; }));
}

// --- Unproven connections.

TEST_F(HostNetworkServiceFileLaneTest, HelloRefusals) {
  struct Case {
    std::string name;
    std::function<Bytes(const Ticket&, const DeviceControl&)> firstBytes;
    std::string reason;
    bool grantSurvives;
  };
  auto frameOf = [](Bytes body) { return TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(body)); };
  const std::vector<Case> cases = {
      {"announces 257 bytes", [&](const Ticket&, const DeviceControl&) { return frameOf(Bytes(257, 1)); },
       "its first frame is larger than a hello", true},
      {"names no token", [&](const Ticket&, const DeviceControl&) { return frameOf(Bytes(100, 1)); },
       "its first frame is not a hello", true},
      {"hello and a second frame",
       [&](const Ticket& t, const DeviceControl& d) {
         Bytes bytes = helloFrame(t, d);
         const Bytes extra = frameOf(Bytes(10, 2));
         bytes.insert(bytes.end(), extra.begin(), extra.end());
         return bytes;
       },
       "it sent more than a hello", true},
      {"half a hello, then the end", [&](const Ticket& t, const DeviceControl& d) {
         Bytes bytes = helloFrame(t, d);
         bytes.resize(40);
         return bytes;
       },
       "it closed before a hello", true},
      {"a 256-byte hello with a forged proof",
       [&](const Ticket& t, const DeviceControl&) {
         Bytes body(LANFileLaneFraming::magic.begin(), LANFileLaneFraming::magic.end());
         body.insert(body.end(), t.token.begin(), t.token.end());
         body.resize(256, 0x33);
         return frameOf(body);
       },
       "its hello did not verify (", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DeviceControl device = connectClient();
    const auto ticket = grant(device.id);
    ASSERT_TRUE(ticket);
    RawDial dial = dialRaw(ticket->port);
    dial.connection->send(ByteBuffer(c.firstBytes(*ticket, device)));
    if (c.reason == "it closed before a hello") {
      settle();
      dial.connection->cancel();
      *dial.ended = true;
    }
    ASSERT_TRUE(pumpUntil([&] { return log.contains(std::string(kRefused) + c.reason); }));
    ASSERT_TRUE(pumpUntil([&] { return *dial.ended; }));
    EXPECT_EQ(log.count(kRefused), 1u);
    EXPECT_EQ(service->fileLane(device.id), nullptr);

    // A refusal before admission leaves the grant; one after it has spent the token.
    Lane lane = dialLane(*ticket, device);
    if (c.grantSurvives) {
      EXPECT_TRUE(pumpUntil([&] { return *lane.accepted; }));
    } else {
      EXPECT_TRUE(pumpUntil([&] { return lane.closed->has_value(); }));
      EXPECT_TRUE(log.contains(std::string(kRefused) + "its token is unknown, spent or expired"));
    }
  }
}

TEST_F(HostNetworkServiceFileLaneTest, HelloSplitOverTwoReadsIsAdmitted) {
  DeviceControl device = connectClient();
  const auto ticket = grant(device.id);
  ASSERT_TRUE(ticket);
  RawDial dial = dialRaw(ticket->port);
  const Bytes hello = helloFrame(*ticket, device);
  dial.connection->send(ByteBuffer(Bytes(hello.begin(), hello.begin() + 30)));
  settle();
  dial.connection->send(ByteBuffer(Bytes(hello.begin() + 30, hello.end())));
  EXPECT_TRUE(pumpUntil([&] { return service->fileLane(device.id) != nullptr; }));
}

TEST_F(HostNetworkServiceFileLaneTest, TokensAreSpentExpiredOrSuperseded) {
  struct Case {
    std::string name;
    // Returns the ticket to present after doing what makes it invalid.
    std::function<Ticket(DeviceControl&)> spoil;
  };
  const std::vector<Case> cases = {
      {"spent by an admitted lane",
       [&](DeviceControl& d) {
         const auto ticket = grant(d.id);
         Lane first = dialLane(*ticket, d);
         EXPECT_TRUE(pumpUntil([&] { return *first.accepted; }));
         return *ticket;
       }},
      {"presented 10 s after its grant",
       [&](DeviceControl& d) {
         const auto ticket = grant(d.id);
         advanceKeepingAlive(d, TavrelConstants::fileLaneGrantLifetime);
         EXPECT_TRUE(service->isArmed(d.id));
         return *ticket;
       }},
      {"superseded by a newer grant",
       [&](DeviceControl& d) {
         const auto ticket = grant(d.id);
         EXPECT_TRUE(grant(d.id));
         return *ticket;
       }},
      {"withdrawn by a re-key",
       [&](DeviceControl& d) {
         const auto ticket = grant(d.id);
         d.keys = *makeLANSessionPair();
         service->sendLANSessionAccept(d.id, d.keys.macEphPublic, Bytes(64, 1), d.keys.host);
         service->armLANSession(d.id);
         return *ticket;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceControl device = connectClient();
    const Ticket ticket = c.spoil(device);
    LogCapture log;
    Lane lane = dialLane(ticket, device);
    ASSERT_TRUE(pumpUntil([&] { return lane.closed->has_value(); }));
    EXPECT_FALSE(*lane.accepted);
    EXPECT_EQ(log.count(std::string(kRefused) + "its token is unknown, spent or expired"), 1u);
  }
}

// Silent connections once held the four unproven places for good and kept every lane out.
TEST_F(HostNetworkServiceFileLaneTest, SilentConnectionsMakeRoomForALaneAndTheirRefusalsAreBudgeted) {
  DeviceControl device = connectClient();
  const auto ticket = grant(device.id);
  ASSERT_TRUE(ticket);
  LogCapture log;
  std::vector<RawDial> dials;
  for (int i = 0; i < 40; ++i) {
    dials.push_back(dialRaw(ticket->port));
    settle();
  }
  const auto open = std::count_if(dials.begin(), dials.end(), [](auto& d) { return !*d.ended; });
  EXPECT_EQ(open, static_cast<long>(FileLaneHost::maxUnprovenPerAddress)) << "one address holds its share only";
  EXPECT_FALSE(*dials.back().ended) << "the newest stays, the oldest went";
  EXPECT_EQ(log.count(std::string(kRefused) + "a newer connection took its place"),
            static_cast<std::size_t>(FileLaneHost::refusalLogBurst));

  // The client's lane gets in past them, and the count of lines left out is told later.
  Lane lane = dialLane(*ticket, device);
  EXPECT_TRUE(pumpUntil([&] { return *lane.accepted; }));
  advanceKeepingAlive(device, FileLaneHost::refusalLogWindow);
  RawDial late = dialRaw(ticket->port);
  settle();
  late.connection->cancel();
  ASSERT_TRUE(pumpUntil([&] { return log.contains(std::string(kRefused) + "it closed before a hello"); }));
  // 38 turned over, one more for the lane, and the last silent one timed out: 10 written.
  EXPECT_EQ(log.matching("more refusals not logged"),
            std::vector<std::string>{"TavrelMac: filelane 30 more refusals not logged"});
}

TEST_F(HostNetworkServiceFileLaneTest, SilentConnectionIsClosedAfterFiveSeconds) {
  DeviceControl device = connectClient();
  const auto ticket = grant(device.id);
  ASSERT_TRUE(ticket);
  LogCapture log;
  RawDial silent = dialRaw(ticket->port);
  RawDial quitter = dialRaw(ticket->port);
  settle();
  quitter.connection->cancel();
  settle();
  scheduler.advance(TavrelConstants::fileLaneHelloTimeout - 0.1);
  settle();
  EXPECT_FALSE(*silent.ended);
  scheduler.advance(0.1);
  ASSERT_TRUE(pumpUntil([&] { return *silent.ended; }));
  // Only the silent one is logged; the one that left had settled already.
  EXPECT_EQ(log.count("TavrelMac: filelane closed a connection that sent no hello in 5 s"), 1u);
}

// --- Closing lanes.

TEST_F(HostNetworkServiceFileLaneTest, ANewerLaneReplacesTheOlderOnce) {
  DeviceControl device = connectClient();
  Lane older = openLane(device);
  const Uuid open = Uuid::random();
  ASSERT_TRUE(older.client->send(chunk(open, 100)));
  ASSERT_TRUE(pumpUntil([&] { return messagesFrom(device.id).size() == 1; }));
  const auto olderLane = service->fileLane(device.id);

  LogCapture log;
  Lane newer = openLane(device);
  ASSERT_TRUE(pumpUntil([&] { return !closings.empty() && older.closed->has_value(); }));
  settle();
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_EQ(closings[0].reason, "replaced by a newer lane");
  EXPECT_THAT(closings[0].transfers, ElementsAre(open));
  EXPECT_EQ(log.count("replaced by a newer lane"), 1u);
  const auto current = service->fileLane(device.id);
  ASSERT_NE(current, nullptr);
  EXPECT_NE(current, olderLane);
  EXPECT_EQ(run(service->sendFileLaneMessage(device.id, chunk(open, 10))), true);
  EXPECT_TRUE(pumpUntil([&] { return newer.received->size() == 1; }));
}

TEST_F(HostNetworkServiceFileLaneTest, SessionEventsCloseTheLaneWithTheirReason) {
  struct Case {
    std::string reason;
    std::function<void(DeviceControl&)> event;
  };
  const std::vector<Case> cases = {
      {"the session's keys were wiped", [&](DeviceControl& d) { service->wipeLANSession(d.id); }},
      {"the session was re-keyed",
       [&](DeviceControl& d) {
         service->sendLANSessionAccept(d.id, d.keys.macEphPublic, Bytes(64, 1), d.keys.host);
       }},
      {"the session ended", [&](DeviceControl& d) { service->drop(d.id, "test"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    closings.clear();
    DeviceControl device = connectClient();
    Lane lane = openLane(device);
    c.event(device);
    ASSERT_TRUE(pumpUntil([&] { return !closingsOf(device.id).empty() && lane.closed->has_value(); }));
    settle();
    ASSERT_EQ(closingsOf(device.id).size(), 1u);
    EXPECT_EQ(closingsOf(device.id)[0].reason, c.reason);
    EXPECT_EQ(service->fileLane(device.id), nullptr);
  }
}

TEST_F(HostNetworkServiceFileLaneTest, StopEndsLanesGrantsAndTheLaneListener) {
  DeviceControl device = connectClient();
  Lane lane = openLane(device);
  const auto unused = grant(device.id);
  ASSERT_TRUE(unused);
  service->stop();
  ASSERT_TRUE(pumpUntil([&] { return !closings.empty() && lane.closed->has_value(); }));
  settle();
  // The client's record goes first, and with it its lane.
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_EQ(closings[0].reason, "the session ended");
  RawDial late = dialRaw(unused->port);
  EXPECT_TRUE(pumpUntil([&] { return *late.ended; }));

  // Started again, the next grant opens a new listener.
  startService();
  DeviceControl again = connectClient();
  Lane fresh = openLane(again);
  EXPECT_TRUE(*fresh.accepted);
}

TEST_F(HostNetworkServiceFileLaneTest, ANonFileMessageOnTheLaneIsAProtocolError) {
  DeviceControl device = connectClient();
  Lane lane = openLane(device);
  const Uuid open = Uuid::random();
  ASSERT_TRUE(lane.client->send(chunk(open, 10)));
  ASSERT_TRUE(lane.client->sendAnyMessage(msg::Ping{}));
  ASSERT_TRUE(pumpUntil([&] { return !closings.empty(); }));
  EXPECT_THAT(messagesFrom(device.id), ElementsAre(TavrelMessage(chunk(open, 10))));
  EXPECT_EQ(closings[0].reason, "protocol error: File lane carried something other than a file");
  EXPECT_THAT(closings[0].transfers, ElementsAre(open));
  // The control connection is another matter: the client stays.
  EXPECT_TRUE(service->isArmed(device.id));
}

TEST_F(HostNetworkServiceFileLaneTest, ClosingFromManyThreadsReportsOnce) {
  DeviceControl device = connectClient();
  Lane lane = openLane(device);
  const auto current = service->fileLane(device.id);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { service->closeFileLane(current, "closer " + std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();
  // Gone for readers at once, before the network queue has unpublished it.
  EXPECT_EQ(service->fileLane(device.id), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !closings.empty(); }));
  settle();
  EXPECT_EQ(closings.size(), 1u);
}

// --- Sends.

TEST_F(HostNetworkServiceFileLaneTest, LaneSendsThatCannotGoAnswerFalse) {
  DeviceControl device = connectClient();
  EXPECT_EQ(run(service->sendFileLaneMessage(device.id, chunk(Uuid::random(), 10))), false);

  Lane lane = openLane(device);
  EXPECT_EQ(run(service->sendFileLaneMessage(device.id, msg::Ping{})), false);
  ASSERT_TRUE(pumpUntil([&] { return !closings.empty(); }));
  EXPECT_EQ(closings[0].reason, "seal failed: File lane carried something other than a file");
  EXPECT_EQ(run(service->sendFileLaneMessage(device.id, chunk(Uuid::random(), 10))), false);
  settle();
  EXPECT_EQ(closings.size(), 1u);
}

TEST_F(HostNetworkServiceFileLaneTest, ControlChunksGoSealedOnlyToAnArmedClient) {
  LogCapture log;
  EXPECT_EQ(run(service->sendFileChunk(HostClientID{Uuid::random()}, chunk(Uuid::random(), 10), true)), false);

  DeviceControl device = connectClient();
  const Uuid transfer = Uuid::random();
  EXPECT_EQ(run(service->sendFileChunk(device.id, chunk(transfer, 16'384, 0), true)), true);
  EXPECT_EQ(run(service->sendFileChunk(device.id, chunk(transfer, 16'384, 16'384), false)), true);
  EXPECT_EQ(run(service->sendFileChunk(device.id, msg::FileEnd{transfer, Bytes(32, 1)}, false)), true);
  ASSERT_TRUE(pumpUntil([&] { return device.frames->size() == 4; }));
  EXPECT_THAT(sealedMessagesTo(device),
              ElementsAre(TavrelMessage(chunk(transfer, 16'384, 0)), TavrelMessage(chunk(transfer, 16'384, 16'384)),
                          TavrelMessage(msg::FileEnd{transfer, Bytes(32, 1)})));

  // Re-keying: nothing goes out plain or under keys still being agreed, and the client stays.
  service->sendLANSessionAccept(device.id, device.keys.macEphPublic, Bytes(64, 1), device.keys.host);
  EXPECT_EQ(run(service->sendFileChunk(device.id, chunk(transfer, 10), false)), false);
  settle();
  EXPECT_EQ(device.frames->size(), 5u);  // the new accept only
  EXPECT_THAT(removed, IsEmpty());
  EXPECT_FALSE(log.contains("file chunk"));
}

// The device stops reading its control connection: paced chunks wait for room, unpaced ones
// for the network, each at most 30 s, and the client stays.
TEST_F(HostNetworkServiceFileLaneTest, ControlChunksGiveUpAfterThirtySeconds) {
  struct Case {
    bool paced;
    std::size_t chunkBytes;
    std::string line;
  };
  const std::vector<Case> cases = {
      {true, 65'536, " file chunk — the control connection acknowledged nothing for 30s; failing the transfer"},
      {false, 1 << 20, " file chunk not taken by the network in 30s — failing the transfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paced ? "paced" : "unpaced");
    DeviceControl device = connectClient();
    *device.reading = false;
    LogCapture log;
    const Uuid transfer = Uuid::random();
    const double start = scheduler.now();
    std::optional<bool> answer;
    for (int i = 0; i < 2000 && answer != false; ++i) {
      answer = run(service->sendFileChunk(device.id, chunk(transfer, c.chunkBytes), c.paced), &device);
    }
    ASSERT_EQ(answer, false);
    EXPECT_GE(scheduler.now() - start, 30.0);
    EXPECT_EQ(log.count("TavrelMac:client=" + device.id.shortID() + c.line), 1u);
    EXPECT_TRUE(service->isArmed(device.id));
    EXPECT_THAT(removed, ::testing::Not(::testing::Contains(device.id)));
  }
}

// The device stops reading its lane: the host's sends back up until one waits 30 s.
TEST_F(HostNetworkServiceFileLaneTest, ALaneThatTakesNothingClosesAfterThirtySeconds) {
  DeviceControl device = connectClient();
  Lane lane = openLane(device);
  lane.client->pauseReading();
  const Uuid open = Uuid::random();
  ASSERT_TRUE(lane.client->send(chunk(open, 10)));
  ASSERT_TRUE(pumpUntil([&] { return messagesFrom(device.id).size() == 1; }));
  const double start = scheduler.now();
  std::optional<bool> answer;
  int sent = 0;
  for (; sent < 2000 && answer != false; ++sent) {
    answer = run(service->sendFileLaneMessage(device.id, chunk(Uuid::random(), 65'536)), &device);
  }
  ASSERT_EQ(answer, false);
  EXPECT_GE(scheduler.now() - start, 30.0);
  ASSERT_TRUE(pumpUntil([&] { return !closings.empty(); }));
  settle();
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_EQ(closings[0].reason, "it acknowledged nothing for 30 s") << sent << " chunks went first";
  EXPECT_THAT(closings[0].transfers, ElementsAre(open));
  EXPECT_TRUE(service->isArmed(device.id));
}

}  // namespace
}  // namespace tavrel
