#include "tools/tavrel-client/tavrel_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "base/manual_scheduler.h"
#include "base/thread_pool.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tcp_message_framer.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "platform/net/net_test_support.h"
#include "tests/support/pump.h"

namespace tavrel {
namespace {

using testing::pumpUntil;
using Phase = TavrelClient::LANPhase;

Bytes bytesOf(const auto& array) { return Bytes(array.begin(), array.end()); }

NodeKey randomNodeKey() { return *NodeKey::fromSecret(*crypto::randomSecret(32)); }

Bytes frameOf(const TavrelMessage& message) { return TavrelBinaryCodec::encodeWithLengthPrefix(message); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Both ends of one LAN session, derived the way the handshake derives them.
struct SessionPair {
  std::shared_ptr<LANSessionCrypto> host;
  std::shared_ptr<LANSessionCrypto> device;
};

SessionPair makeSessionPair() {
  const Bytes nonce = *crypto::randomBytes(TavrelConstants::lanTrustNonceLength);
  const auto macEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto phoneEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const Bytes macPublic = bytesOf(macEph.publicKey()), phonePublic = bytesOf(phoneEph.publicKey());
  const Bytes transcript = LANSessionCrypto::sessionTranscript(nonce, "mac", "phone", phonePublic, macPublic);
  return {*LANSessionCrypto::deriveSession(macEph, phonePublic, transcript),
          *LANSessionCrypto::deriveSession(phoneEph, macPublic, transcript)};
}

// A type byte the codec knows no message for.
std::uint8_t unknownOpcode() {
  for (int code = 255; code > 0; --code) {
    const Bytes body{static_cast<std::uint8_t>(code)};
    auto decoded = TavrelBinaryCodec::decode(ByteView(body));
    if (!decoded && decoded.error().kind == TavrelProtocolError::Kind::unsupportedMessageType) {
      return static_cast<std::uint8_t>(code);
    }
  }
  ADD_FAILURE() << "every type byte is a message";
  return 0;
}

// The host's end of the control connection: a plain socket on 127.0.0.1 read without
// blocking, so that the test thread can keep running the client's queue in between.
class FakeHost {
 public:
  std::uint16_t port() const { return listener_.localPort(); }

  bool accept() {
    pollfd entry{listener_.fd(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(testing::kPumpDeadline.count() * 1000)) != 1) return false;
    peer_ = testing::rawAccept(listener_);
    return peer_.fd() >= 0;
  }

  void write(ByteView bytes) { testing::writeAll(peer_.fd(), bytes); }
  void writeMessage(const TavrelMessage& message) { write(frameOf(message)); }
  void writeSealed(LANSessionCrypto& session, const TavrelMessage& message) {
    write(TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(*session.sealTCPBodyServerToClient(
        TavrelBinaryCodec::encode(message)))));
  }
  void closeWrite() { ::shutdown(peer_.fd(), SHUT_WR); }

  // Takes in whatever has arrived; true once `count` bodies are held.
  bool has(std::size_t count) {
    std::uint8_t chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(peer_.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) break;
      auto frames = framer_.append(ByteView(chunk, static_cast<std::size_t>(got)));
      if (!frames) {
        framingError = frames.error();
        break;
      }
      bodies_.insert(bodies_.end(), frames->begin(), frames->end());
    }
    return bodies_.size() >= count;
  }

  std::size_t received() const { return bodies_.size(); }
  const ByteBuffer& body(std::size_t index) const { return bodies_.at(index); }

  std::optional<TavrelProtocolError> framingError;

 private:
  testing::RawSocket listener_ = testing::rawBound(SOCK_STREAM, 4);
  testing::RawSocket peer_;
  TCPMessageFramer framer_{TavrelClient::maxControlFrameBytes};
  std::vector<ByteBuffer> bodies_;
};

class TavrelClientTest : public ::testing::Test {
 protected:
  struct Seen {
    std::vector<TavrelMessage> messages;
    std::vector<bool> sealed;
    std::optional<std::string> closeReason;
    int closeCount = 0;
  };

  // A fresh host and a client connected to it, replacing any earlier pair.
  void connectClient(ClientCapabilities caps = {}) {
    client.reset();
    host = std::make_unique<FakeHost>();
    seen = {};
    taken = 0;
    client = TavrelClient::make(*queue, sockets, phone);
    client->setCapabilities(std::move(caps));
    client->setCallbacks({
        .onMessage =
            [this](const TavrelMessage& message, bool sealed) {
              seen.messages.push_back(message);
              seen.sealed.push_back(sealed);
            },
        .onClosed =
            [this](const std::string& reason) {
              seen.closeReason = reason;
              ++seen.closeCount;
            },
    });
    client->connect({"127.0.0.1", host->port()});
    ASSERT_TRUE(pumpUntil(scheduler, [&] { return client->state() == TavrelClient::State::ready; }));
    ASSERT_TRUE(host->accept());
  }

  // The next body the host has not looked at yet.
  ByteBuffer nextBody() {
    const std::size_t index = taken++;
    EXPECT_TRUE(pumpUntil(scheduler, [&] { return host->has(index + 1); })) << "no body " << index;
    return index < host->received() ? host->body(index) : ByteBuffer();
  }
  TavrelMessage nextMessage() {
    auto decoded = TavrelBinaryCodec::decode(nextBody());
    EXPECT_TRUE(decoded.has_value());
    return decoded ? *decoded : TavrelMessage(msg::Ping{});
  }
  TavrelMessage nextSealedMessage(LANSessionCrypto& session) { return opened(session, nextBody()); }
  static TavrelMessage opened(LANSessionCrypto& session, const ByteBuffer& body) {
    auto plain = session.openTCPBodyClientToServer(body);
    EXPECT_TRUE(plain.has_value()) << "body of " << body.size() << " bytes does not open";
    if (!plain) return msg::Ping{};
    auto decoded = TavrelBinaryCodec::decode(ByteView(*plain));
    EXPECT_TRUE(decoded.has_value());
    return decoded ? *decoded : TavrelMessage(msg::Ping{});
  }

  bool waitForMessages(std::size_t count) {
    return pumpUntil(scheduler, [&] { return seen.messages.size() >= count || seen.closeReason; }) &&
           seen.messages.size() >= count;
  }
  bool waitForClose() {
    return pumpUntil(scheduler, [&] { return seen.closeReason.has_value(); });
  }

  // Arms the client with `keys`: the host's plain accept, then the client's sealed ack.
  void armWith(const SessionPair& keys) {
    client->expectLANSessionAccept(keys.device);
    host->writeMessage(msg::LanSessionAccept{Bytes(32, 7), Bytes(64, 9)});
    EXPECT_TRUE(nextSealedMessage(*keys.host).is<msg::LanSessionAck>());
    EXPECT_EQ(client->lanPhase(), Phase::armed);
  }

  std::vector<std::string> seenTypes() const {
    std::vector<std::string> names;
    for (const auto& message : seen.messages) names.emplace_back(message.typeName());
    return names;
  }

  ThreadPool pool{2};
  AsioSocketFactory sockets{pool.ioContext()};
  ManualScheduler scheduler;
  std::unique_ptr<SerialExecutor> queue = scheduler.makeQueue("quolm.tavrel.client");
  NodeKey phone = randomNodeKey();
  std::unique_ptr<FakeHost> host;
  std::shared_ptr<TavrelClient> client;
  Seen seen;
  std::size_t taken = 0;
};

// --- Framing and the connection

TEST_F(TavrelClientTest, FramesTravelBothWaysAndAChunkOfSeveralFramesArrivesInOrder) {
  ClientCapabilities caps;
  caps.deviceName = "Test Phone";
  connectClient(caps);

  client->send(msg::PasteText{"one"});
  client->sendCapabilities();
  EXPECT_EQ(nextMessage(), TavrelMessage(msg::PasteText{"one"}));
  const auto sentCaps = nextMessage();
  ASSERT_TRUE(sentCaps.is<msg::ClientCaps>());
  EXPECT_EQ(sentCaps.getIf<msg::ClientCaps>()->caps.deviceName, "Test Phone");
  EXPECT_EQ(sentCaps.getIf<msg::ClientCaps>()->caps.p2pEndpointID, phone.endpointID());

  // Two whole frames and half a third in one write, the rest of the third later.
  const Bytes third = frameOf(msg::StopStream{"bye"});
  host->write(concat({frameOf(msg::PasteText{"a"}), frameOf(msg::PasteText{"b"}),
                      Bytes(third.begin(), third.begin() + 6)}));
  ASSERT_TRUE(waitForMessages(2));
  host->write(Bytes(third.begin() + 6, third.end()));
  ASSERT_TRUE(waitForMessages(3));
  EXPECT_EQ(seen.messages[0], TavrelMessage(msg::PasteText{"a"}));
  EXPECT_EQ(seen.messages[1], TavrelMessage(msg::PasteText{"b"}));
  EXPECT_EQ(seen.messages[2], TavrelMessage(msg::StopStream{"bye"}));
  EXPECT_EQ(seen.sealed, (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(seen.closeReason);
}

TEST_F(TavrelClientTest, WhatTheHostSendsDecidesHowTheConnectionEnds) {
  const Bytes unknown{unknownOpcode()};
  const Bytes truncatedPaste{static_cast<std::uint8_t>(TavrelMessageType::pasteText), 0xFF};
  struct Case {
    const char* name;
    Bytes wire;
    bool hostCloses;
    std::vector<std::string> types;
    std::string reasonPrefix;
  };
  const Case cases[] = {
      {"frames before the close are delivered", frameOf(msg::PasteText{"last"}), true, {"pasteText"},
       "Connection closed"},
      {"an unknown opcode is skipped", concat({TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(unknown)),
                                               frameOf(msg::PasteText{"next"})}),
       true, {"pasteText"}, "Connection closed"},
      {"a length above 16 MiB", {0x01, 0x00, 0x00, 0x01}, false, {}, "Framing error: frameTooLarge(16777217)"},
      {"a malformed payload", TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(truncatedPaste)), false, {},
       "Protocol error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connectClient();
    host->write(c.wire);
    if (c.hostCloses) host->closeWrite();
    ASSERT_TRUE(waitForClose());
    EXPECT_EQ(seenTypes(), c.types);
    EXPECT_EQ(seen.closeReason->rfind(c.reasonPrefix, 0), 0u) << *seen.closeReason;
    EXPECT_EQ(client->state(), TavrelClient::State::closed);
    scheduler.runUntilIdle();
    EXPECT_EQ(seen.closeCount, 1);
  }
}

TEST_F(TavrelClientTest, ADialNobodyAnswersReportsTheFailure) {
  testing::RawSocket notListening = testing::rawBound(SOCK_STREAM);
  client = TavrelClient::make(*queue, sockets, phone);
  client->setCallbacks({.onClosed = [this](const std::string& reason) { seen.closeReason = reason; }});
  client->connect({"127.0.0.1", notListening.localPort()});
  ASSERT_TRUE(waitForClose());
  EXPECT_EQ(*seen.closeReason, "Connection failed: Connection refused");
  EXPECT_EQ(client->state(), TavrelClient::State::closed);
}

TEST_F(TavrelClientTest, AnswersTheHostsPingUnlessToldNotTo) {
  connectClient();
  host->writeMessage(msg::Ping{});
  EXPECT_TRUE(nextMessage().is<msg::Pong>());
  ASSERT_TRUE(waitForMessages(1));
  EXPECT_TRUE(seen.messages[0].is<msg::Ping>());

  client->setAnswersPings(false);
  host->writeMessage(msg::Ping{});
  ASSERT_TRUE(waitForMessages(2));
  client->send(msg::PasteText{"after the second ping"});
  EXPECT_EQ(nextMessage(), TavrelMessage(msg::PasteText{"after the second ping"})) << "no pong in between";

  client->sendPing();
  EXPECT_TRUE(nextMessage().is<msg::Ping>());
}

// --- LAN session phases

TEST_F(TavrelClientTest, TheHostsAcceptSwitchesBothDirectionsToSealedBodies) {
  connectClient();
  const SessionPair keys = makeSessionPair();
  client->expectLANSessionAccept(keys.device);
  client->send(msg::PasteText{"still plain"});
  EXPECT_EQ(nextMessage(), TavrelMessage(msg::PasteText{"still plain"}));
  EXPECT_EQ(client->lanPhase(), Phase::handshaking);

  host->writeMessage(msg::LanSessionAccept{Bytes(32, 7), Bytes(64, 9)});
  EXPECT_TRUE(nextSealedMessage(*keys.host).is<msg::LanSessionAck>());
  EXPECT_EQ(client->lanPhase(), Phase::armed);

  client->send(msg::PasteText{"secret"});
  const ByteBuffer sealedBody = nextBody();
  EXPECT_EQ(sealedBody[0], LANSessionCrypto::sealedTCPMarker);
  EXPECT_EQ(sealedBody.size(), TavrelBinaryCodec::encode(msg::PasteText{"secret"}).size() +
                                   LANSessionCrypto::tcpBodyOverhead);
  EXPECT_EQ(opened(*keys.host, sealedBody), TavrelMessage(msg::PasteText{"secret"}));

  // A sealed ping is opened and its pong sealed.
  host->writeSealed(*keys.host, msg::Ping{});
  EXPECT_TRUE(nextSealedMessage(*keys.host).is<msg::Pong>());
  ASSERT_TRUE(waitForMessages(2));
  EXPECT_TRUE(seen.messages[0].is<msg::LanSessionAccept>());
  EXPECT_TRUE(seen.messages[1].is<msg::Ping>());
  EXPECT_EQ(seen.sealed, (std::vector<bool>{false, true}));

  // A re-key: the plain accept switches to the new keys at once, in both directions.
  const SessionPair rekeyed = makeSessionPair();
  client->expectLANSessionAccept(rekeyed.device);
  host->writeMessage(msg::LanSessionAccept{Bytes(32, 8), Bytes(64, 9)});
  const ByteBuffer ack = nextBody();
  EXPECT_FALSE(keys.host->openTCPBodyClientToServer(ack)) << "the old keys must not open the new ack";
  EXPECT_TRUE(opened(*rekeyed.host, ack).is<msg::LanSessionAck>());
  host->writeSealed(*rekeyed.host, msg::PasteText{"new keys"});
  ASSERT_TRUE(waitForMessages(4)) << seen.closeReason.value_or("not closed");
  EXPECT_EQ(seen.messages[3], TavrelMessage(msg::PasteText{"new keys"}));
  EXPECT_TRUE(seen.sealed[3]);
  EXPECT_FALSE(seen.closeReason);
}

TEST_F(TavrelClientTest, AnArmedClientRefusesBodiesTheHostMustNotSend) {
  const SessionPair stranger = makeSessionPair();
  struct Case {
    const char* name;
    std::function<void(FakeHost&, LANSessionCrypto&)> send;
    std::size_t deliveredFirst;
    LANSessionCrypto::SessionError error;
  };
  const Case cases[] = {
      {"a plain ping", [](FakeHost& h, LANSessionCrypto&) { h.writeMessage(msg::Ping{}); }, 0,
       LANSessionCrypto::SessionError::invalidSealedBlob},
      {"a body sealed with other keys",
       [&](FakeHost& h, LANSessionCrypto&) { h.writeSealed(*stranger.host, msg::PasteText{"x"}); }, 0,
       LANSessionCrypto::SessionError::openFailed},
      {"a replayed sealed body",
       [](FakeHost& h, LANSessionCrypto& session) {
         const Bytes frame = TavrelBinaryCodec::encodeWithLengthPrefix(
             ByteView(*session.sealTCPBodyServerToClient(TavrelBinaryCodec::encode(msg::PasteText{"x"}))));
         h.write(concat({frame, frame}));
       },
       1, LANSessionCrypto::SessionError::outOfOrder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connectClient();
    const SessionPair keys = makeSessionPair();
    armWith(keys);
    c.send(*host, *keys.host);
    ASSERT_TRUE(waitForClose());
    EXPECT_EQ(*seen.closeReason, "Protocol error: " + std::string(LANSessionCrypto::describe(c.error)));
    EXPECT_EQ(seen.messages.size(), 1 + c.deliveredFirst) << "the accept, then what opened";
  }
}

TEST_F(TavrelClientTest, TestsCanStillSendPlainAndExactBytesOnceArmed) {
  connectClient();
  const SessionPair keys = makeSessionPair();
  armWith(keys);

  client->setSendsPlainWhileArmed(true);
  client->send(msg::PasteText{"in the clear"});
  EXPECT_EQ(nextMessage(), TavrelMessage(msg::PasteText{"in the clear"}));

  // Looks sealed by its marker but is too short to be: the host must tell.
  Bytes almostSealed(28, 0xAB);
  almostSealed[0] = LANSessionCrypto::sealedTCPMarker;
  client->sendRawBody(almostSealed);
  EXPECT_EQ(nextBody().toBytes(), almostSealed);

  client->sendRawFrame({0x01, 0x00, 0x00, 0x01});
  EXPECT_TRUE(pumpUntil(scheduler, [&] { return host->has(taken + 1) || host->framingError; }));
  EXPECT_EQ(host->framingError, TavrelProtocolError::frameTooLarge(16'777'217));
}

// --- The full device-side handshake

class TavrelClientHandshakeTest : public TavrelClientTest {
 protected:
  NodeKey mac = randomNodeKey();
  Bytes nonce = *crypto::randomBytes(TavrelConstants::lanTrustNonceLength);

  msg::LanHello hello(const NodeKey& signer) const {
    return {mac.endpointID(), nonce,
            bytesOf(*signer.sign(LANSessionCrypto::lanHelloSignPayload(nonce, mac.endpointID()))), std::nullopt};
  }
};

TEST_F(TavrelClientHandshakeTest, TheDeviceProvesItselfAndArmsOnTheHostsSignedAccept) {
  ClientCapabilities caps;
  caps.deviceName = "Handshake Phone";
  connectClient(caps);

  host->writeMessage(hello(mac));
  const auto answer = nextMessage();
  ASSERT_TRUE(answer.is<msg::ClientCaps>());
  const ClientCapabilities& proofs = answer.getIf<msg::ClientCaps>()->caps;
  EXPECT_EQ(proofs.deviceName, "Handshake Phone");
  ASSERT_EQ(proofs.p2pEndpointID, phone.endpointID());
  ASSERT_TRUE(proofs.authSignature && proofs.phoneEphPublic && proofs.phoneEphSig);
  EXPECT_TRUE(NodeKey::verify(phone.endpointID(), TavrelConstants::lanTrustMessage(nonce), *proofs.authSignature));
  ASSERT_EQ(proofs.phoneEphPublic->size(), 32u);
  EXPECT_TRUE(NodeKey::verify(phone.endpointID(),
                              LANSessionCrypto::lanEphSignPayload(nonce, mac.endpointID(), *proofs.phoneEphPublic),
                              *proofs.phoneEphSig));
  EXPECT_EQ(client->lanPhase(), Phase::handshaking);

  // The host's half, as the session layer does it.
  const auto macEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const Bytes macEphPublic = bytesOf(LANSessionCrypto::publicKeyBytes(macEph));
  const auto hostSession = *LANSessionCrypto::deriveSession(
      macEph, *proofs.phoneEphPublic,
      LANSessionCrypto::sessionTranscript(nonce, mac.endpointID(), phone.endpointID(), *proofs.phoneEphPublic,
                                          macEphPublic));
  const Bytes acceptSig = bytesOf(*mac.sign(LANSessionCrypto::lanAcceptSignPayload(
      nonce, phone.endpointID(), *proofs.phoneEphPublic, macEphPublic)));
  host->writeMessage(msg::LanSessionAccept{macEphPublic, acceptSig});

  EXPECT_TRUE(nextSealedMessage(*hostSession).is<msg::LanSessionAck>());
  EXPECT_EQ(client->lanPhase(), Phase::armed);
  host->writeSealed(*hostSession, msg::PasteText{"welcome"});
  ASSERT_TRUE(waitForMessages(3));
  EXPECT_EQ(seen.messages[2], TavrelMessage(msg::PasteText{"welcome"}));
  EXPECT_TRUE(seen.sealed[2]);
}

TEST_F(TavrelClientHandshakeTest, ForgedOrBrokenHandshakeStepsEndTheConnection) {
  const NodeKey impostor = randomNodeKey();
  struct Case {
    const char* name;
    bool sendHello;
    // Builds the accept from the device's ephemeral key.
    std::function<msg::LanSessionAccept(const Bytes& phoneEphPublic)> accept;
    std::string reasonPrefix;
  };
  auto signedAccept = [&](const NodeKey& signer, Bytes macEphPublic) {
    return [&, signer, macEphPublic](const Bytes& phoneEphPublic) {
      return msg::LanSessionAccept{macEphPublic, bytesOf(*signer.sign(LANSessionCrypto::lanAcceptSignPayload(
                                                     nonce, phone.endpointID(), phoneEphPublic, macEphPublic)))};
    };
  };
  const Bytes goodEphPublic = bytesOf(LANSessionCrypto::generateEphemeralPrivateKey()->publicKey());
  const Case cases[] = {
      {"a hello signed by someone else", true, nullptr, "lanHello did not verify: "},
      {"an accept signed by someone else", true, signedAccept(impostor, goodEphPublic),
       "lanSessionAccept did not verify: "},
      {"a signed accept with a short key", true, signedAccept(mac, Bytes(31, 5)), "LAN ECDH failed: "},
      {"an accept with no handshake", false, signedAccept(mac, goodEphPublic),
       "lanSessionAccept without a handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connectClient();
    Bytes phoneEphPublic(32, 0);
    if (c.sendHello) {
      host->writeMessage(hello(c.accept ? mac : impostor));
      if (c.accept) {
        const auto answer = nextMessage();
        ASSERT_TRUE(answer.is<msg::ClientCaps>());
        phoneEphPublic = *answer.getIf<msg::ClientCaps>()->caps.phoneEphPublic;
      }
    }
    if (c.accept) host->writeMessage(c.accept(phoneEphPublic));
    ASSERT_TRUE(waitForClose());
    EXPECT_EQ(seen.closeReason->rfind(c.reasonPrefix, 0), 0u) << *seen.closeReason;
    EXPECT_NE(client->lanPhase(), Phase::armed);
    host->has(0);
    EXPECT_EQ(host->received(), taken) << "nothing sent after the refused step";
  }
}

}  // namespace
}  // namespace tavrel
