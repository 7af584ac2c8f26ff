#include <gtest/gtest.h>

#include "core/protocol/file_stream_framing.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/transport/host_p2p_transport_fixture.h"

namespace tavrel {
namespace {

class HostP2PInboundTest : public testing::HostP2PTransportTest {
 protected:
  void SetUp() override {
    HostP2PTransportTest::SetUp();
    makeTransport();
    startAndBind();
  }

  bool write(const std::shared_ptr<P2PSendStream>& stream, Bytes bytes) {
    auto written = run(stream->writeAll(ByteBuffer(std::move(bytes))));
    return written && written->has_value();
  }

  static Bytes frameOfLength(std::uint32_t length) {
    Bytes bytes{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    return bytes;
  }

  // The next message the host wrote on the phone's control stream.
  std::optional<TavrelMessage> readControl(Phone& phone) {
    auto header = run(phone.control.recv->readExact(4));
    if (!header || !*header) return std::nullopt;
    const auto& h = **header;
    const std::size_t length = h[0] | h[1] << 8 | h[2] << 16 | h[3] << 24;
    auto body = run(phone.control.recv->readExact(length));
    if (!body || !*body) return std::nullopt;
    auto decoded = TavrelBinaryCodec::decode(**body);
    if (!decoded) return std::nullopt;
    return *decoded;
  }

  // A stream from the phone with these bytes, finished unless told otherwise.
  std::shared_ptr<P2PSendStream> openUni(Phone& phone, Bytes bytes, bool finish = true) {
    auto stream = run(phone.connection->openUni()).value().value();
    EXPECT_TRUE(write(stream, std::move(bytes)));
    if (finish) {
      EXPECT_TRUE(stream->finish().has_value());
    }
    scheduler.advance(0.1);
    return stream;
  }

  std::optional<std::uint64_t> stopCode(const std::shared_ptr<P2PSendStream>& stream) {
    auto answer = run(stream->stopped(), 1.0);
    if (!answer || !answer->has_value()) return std::nullopt;
    return **answer;
  }

  template <class M>
  std::vector<M> received() const {
    std::vector<M> out;
    for (const auto& entry : messages) {
      if (const auto* m = entry.second.template getIf<M>()) out.push_back(*m);
    }
    return out;
  }

  static Bytes micBundle(std::uint32_t sequence) {
    msg::MicBundle bundle;
    bundle.bundle.sequence = sequence;
    return TavrelBinaryCodec::encode(TavrelMessage(bundle));
  }
};

TEST_F(HostP2PInboundTest, ControlFrameLengthsAtAndBeyondTheLimit) {
  struct Case {
    std::uint32_t length;
    bool dropped;
  };
  for (const Case& c : {Case{0, true}, Case{16'777'217, true}, Case{16'777'216, false}}) {
    SCOPED_TRACE(c.length);
    const std::size_t removedBefore = removed.size();
    Phone phone = dial(static_cast<std::uint8_t>(c.length % 200 + 10));
    Bytes frame = frameOfLength(c.length);
    if (c.length == 16'777'216) {
      // A body of the largest size, in a type the codec does not know: read whole and skipped.
      Bytes body(c.length, 0);
      body[0] = 0xEE;
      frame.insert(frame.end(), body.begin(), body.end());
    }
    ASSERT_TRUE(write(phone.control.send, std::move(frame)));
    scheduler.advance(5.0);
    EXPECT_EQ(removed.size() - removedBefore, c.dropped ? 1u : 0u);
    if (c.dropped) {
      const auto reason = phone.connection->closeReason();
      ASSERT_TRUE(reason);
      EXPECT_EQ(reason->text(), "Control stream ended");
    }
  }
  EXPECT_EQ(logs.count("ignore unsupported control opcode=0xee"), 1u);
}

TEST_F(HostP2PInboundTest, ControlMessagesAreActedOnAndHandedOnInOrder) {
  Phone phone = dial(1);
  ASSERT_EQ(added.size(), 1u);
  // The dial's ping is answered on the control stream and reaches the session too.
  EXPECT_EQ(readControl(phone), TavrelMessage(msg::Pong{}));

  Bytes frames = TavrelBinaryCodec::encodeWithLengthPrefix(Bytes{0xEE, 1, 2, 3});
  msg::ClientCaps caps;
  caps.caps.deviceName = "Ana's phone";
  caps.caps.p2pEndpointID = std::string(64, 'a');
  for (const TavrelMessage& message : {TavrelMessage(caps), TavrelMessage(msg::ViewerState{.active = false})}) {
    const Bytes framed = TavrelBinaryCodec::encodeWithLengthPrefix(message);
    frames.insert(frames.end(), framed.begin(), framed.end());
  }
  ASSERT_TRUE(write(phone.control.send, std::move(frames)));
  scheduler.advance(0.2);

  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0].second.is<msg::Ping>());
  EXPECT_EQ(messages[1].second, TavrelMessage(caps));
  EXPECT_TRUE(messages[2].second.is<msg::ViewerState>());
  EXPECT_EQ(logs.count("ignore unsupported control opcode=0xee"), 1u);
  EXPECT_EQ(logs.count("p2p caps device=Ana's phone endpoint=aaaaaaaaaaaa"), 1u);
  EXPECT_EQ(states.back(), ConnectionState::connectedTo("Ana's phone"));
  EXPECT_TRUE(removed.empty());
}

TEST_F(HostP2PInboundTest, BadControlMessagesEndTheClient) {
  struct Case {
    Bytes body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {TavrelBinaryCodec::encode(TavrelMessage(msg::PairingConfirm{})), "Pairing request over Remote"},
      // A known type whose payload is cut short.
      {Bytes{static_cast<std::uint8_t>(TavrelMessageType::viewerState)}, "Protocol error"},
  };
  std::uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    messages.clear();
    Phone phone = dial(seed++);
    messages.clear();
    ASSERT_TRUE(write(phone.control.send, TavrelBinaryCodec::encodeWithLengthPrefix(c.body)));
    scheduler.advance(0.2);
    const auto reason = phone.connection->closeReason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->text(), c.reason);
    EXPECT_TRUE(messages.empty());
  }
}

TEST_F(HostP2PInboundTest, FileBodiesBecomeChunksAndAnEnd) {
  Phone phone = dial(1);
  messages.clear();
  const Uuid clean = Uuid::random();
  const Uuid aborted = Uuid::random();
  const Uuid broken = Uuid::random();
  const Uuid cutOff = Uuid::random();
  const Bytes digest(32, 0x5A);

  Bytes cleanBytes = FileStreamFraming::header(clean);
  for (const Bytes& part : {FileStreamFraming::chunkFrame(Bytes(1000, 1)), FileStreamFraming::chunkFrame(Bytes(500, 2)),
                            FileStreamFraming::endFrame(digest)}) {
    cleanBytes.insert(cleanBytes.end(), part.begin(), part.end());
  }
  auto cleanStream = openUni(phone, cleanBytes);
  Bytes abortBytes = FileStreamFraming::header(aborted);
  const Bytes abortFrame = FileStreamFraming::endFrame(Bytes{});
  abortBytes.insert(abortBytes.end(), abortFrame.begin(), abortFrame.end());
  auto abortStream = openUni(phone, abortBytes);
  // A chunk length of 0 is refused; a body that ends without its end frame is broken off.
  Bytes brokenBytes = FileStreamFraming::header(broken);
  for (std::uint8_t byte : {1, 0, 0, 0, 0}) brokenBytes.push_back(byte);
  auto brokenStream = openUni(phone, brokenBytes, false);
  Bytes cutBytes = FileStreamFraming::header(cutOff);
  const Bytes chunk = FileStreamFraming::chunkFrame(Bytes(10, 3));
  cutBytes.insert(cutBytes.end(), chunk.begin(), chunk.end());
  auto cutStream = openUni(phone, cutBytes);

  const auto chunks = received<msg::FileChunk>();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], (msg::FileChunk{clean, 0, Bytes(1000, 1)}));
  EXPECT_EQ(chunks[1], (msg::FileChunk{clean, 1000, Bytes(500, 2)}));
  EXPECT_EQ(chunks[2], (msg::FileChunk{cutOff, 0, Bytes(10, 3)}));
  EXPECT_EQ(received<msg::FileEnd>(),
            (std::vector<msg::FileEnd>{{clean, digest}, {aborted, {}}, {broken, {}}, {cutOff, {}}}));
  // (A stop after the whole stream arrived, as for the cut-off body, reaches no sender.)
  EXPECT_EQ(stopCode(brokenStream), 1u);
  EXPECT_EQ(stopCode(cleanStream), std::nullopt);
  EXPECT_EQ(stopCode(abortStream), std::nullopt);
}

TEST_F(HostP2PInboundTest, StreamsByKindAndMicDatagrams) {
  Phone phone = dial(1);
  messages.clear();
  using Kind = TavrelP2PConstants::UniStreamKind;
  const auto withKind = [](Kind kind, Bytes body) {
    body.insert(body.begin(), static_cast<std::uint8_t>(kind));
    return body;
  };
  // Mic bundles are read to their end, so only the delivery shows; the kinds a client may not
  // send are stopped unread (left open here, so the stop reaches the sender).
  struct Case {
    Bytes bytes;
    bool finish;
    std::optional<std::uint64_t> stop;
  };
  const std::vector<Case> cases = {
      {withKind(Kind::micBundle, micBundle(7)), true, std::nullopt},
      {withKind(Kind::micBundle, TavrelBinaryCodec::encode(TavrelMessage(msg::Ping{}))), true, std::nullopt},
      {withKind(Kind::micBundle, Bytes(65'537, 0)), true, std::nullopt},
      {withKind(Kind::videoFrame, Bytes(10, 0)), false, 0},
      {withKind(Kind::audioBundle, micBundle(8)), false, 0},
      {withKind(Kind::clipboardText, Bytes(3, 0)), false, 0},
      {Bytes{0x99, 1, 2}, false, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto stream = openUni(phone, cases[i].bytes, cases[i].finish);
    EXPECT_EQ(stopCode(stream), cases[i].stop);
  }
  // A stream that ends before its kind byte carries nothing.
  auto empty = run(phone.connection->openUni()).value().value();
  ASSERT_TRUE(empty->finish().has_value());
  scheduler.advance(0.1);

  // Datagrams: only mic bundles behind their kind byte; anything else is ignored.
  for (const Bytes& datagram : {withKind(Kind::micBundle, micBundle(9)), withKind(Kind::audioBundle, micBundle(10)),
                                withKind(Kind::micBundle, Bytes{0xEE}), Bytes{}}) {
    (void)phone.connection->sendDatagram(ByteBuffer::copyOf(datagram));
  }
  scheduler.advance(0.2);
  const auto bundles = received<msg::MicBundle>();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].bundle.sequence, 7u);
  EXPECT_EQ(bundles[1].bundle.sequence, 9u);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(removed.empty());
}

TEST_F(HostP2PInboundTest, CameraFramesReleasedInStreamOrderPastOtherKinds) {
  Phone phone = dial(1);
  messages.clear();
  const auto camera = [](double timestamp) {
    VideoFrameData frame;
    frame.presentationTime = timestamp;
    frame.isKeyFrame = true;
    frame.bufferData = ByteBuffer(Bytes(100, 0x11));
    return TavrelBinaryCodec::encodeVideoFrame(frame, 0x50, TavrelMessageType::cameraFrame);
  };
  openUni(phone, camera(1));
  // A refused stream between two frames settles its number: the next frame is not held back.
  openUni(phone, Bytes{0x01, 0});
  openUni(phone, camera(2));
  scheduler.advance(0.01);
  const auto frames = received<msg::CameraFrame>();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].frame.presentationTime, 1.0);
  EXPECT_EQ(frames[1].frame.presentationTime, 2.0);
}

TEST_F(HostP2PInboundTest, StreamsPastThePerClientCapAreRefused) {
  Phone phone = dial(1);
  std::vector<std::shared_ptr<P2PSendStream>> open;
  // File bodies that never end: each holds its reader.
  for (std::size_t i = 0; i < HostP2PTransport::maxInboundUniStreams; ++i) {
    open.push_back(openUni(phone, FileStreamFraming::header(Uuid::random()), false));
  }
  auto refused = openUni(phone, FileStreamFraming::header(Uuid::random()), false);
  auto alsoRefused = openUni(phone, FileStreamFraming::header(Uuid::random()), false);
  EXPECT_EQ(stopCode(refused), 0u);
  EXPECT_EQ(stopCode(alsoRefused), 0u);
  EXPECT_EQ(logs.count("p2p inbound streams at the cap of 32"), 1u);
  EXPECT_EQ(stopCode(open.front()), std::nullopt);

  // One ends (broken off: an empty digest): a new stream is read again.
  messages.clear();
  open.front()->finish();
  scheduler.advance(0.1);
  ASSERT_EQ(received<msg::FileEnd>().size(), 1u);
  messages.clear();
  Bytes body = FileStreamFraming::header(Uuid::random());
  const Bytes end = FileStreamFraming::endFrame(Bytes(32, 1));
  body.insert(body.end(), end.begin(), end.end());
  auto accepted = openUni(phone, body);
  EXPECT_EQ(stopCode(accepted), std::nullopt);
  EXPECT_EQ(received<msg::FileEnd>().size(), 1u);
}

TEST_F(HostP2PInboundTest, CameraBytesInFlightStayWithinTheClientsBudget) {
  Phone phone = dial(1);
  messages.clear();
  const auto cameraKind = static_cast<std::uint8_t>(TavrelP2PConstants::UniStreamKind::cameraFrame);
  // Unfinished frames of 3 MiB each: two fit the client's budget of one frame's limit (what
  // waits behind a gap takes as much again, 16 MiB in all as on the LAN), the third does not.
  Bytes part(3 << 20, 0x22);
  part.front() = cameraKind;
  auto first = openUni(phone, part, false);
  auto second = openUni(phone, part, false);
  // The third's write fails once the host stops its stream.
  auto third = run(phone.connection->openUni()).value().value();
  (void)write(third, part);
  scheduler.advance(0.1);
  EXPECT_EQ(stopCode(first), std::nullopt);
  EXPECT_EQ(stopCode(second), std::nullopt);
  EXPECT_TRUE(stopCode(third).has_value());
  EXPECT_EQ(logs.count("p2p camera frames in flight past 8388608 bytes"), 1u);

  // The stopped frame gave its bytes back: once the first is broken off, a frame fits again.
  (void)first->reset(1);
  scheduler.advance(0.1);
  const auto camera = [] {
    VideoFrameData frame;
    frame.presentationTime = 1;
    frame.isKeyFrame = true;
    frame.bufferData = ByteBuffer(Bytes(4 << 20, 0x11));
    return TavrelBinaryCodec::encodeVideoFrame(frame, 0x50, TavrelMessageType::cameraFrame);
  };
  auto fits = openUni(phone, camera());
  EXPECT_EQ(stopCode(fits), std::nullopt);
}

TEST_F(HostP2PInboundTest, HeartbeatPingsAndDropsAfterSilence) {
  struct Case {
    std::string name;
    std::optional<TavrelMessage> firstMessage;  // none: the client never speaks
    double limit;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"silent from the start", std::nullopt, 55.0, "Heartbeat timed out"},
      {"spoke once", TavrelMessage(msg::Ping{}), 6.0, "Heartbeat timed out"},
      {"viewer inactive", TavrelMessage(msg::ViewerState{.active = false}), 45.0,
       "Heartbeat timed out (backgrounded viewer)"},
  };
  std::uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A phone that opens its control stream with a message the codec skips, so it has not
    // spoken yet.
    Phone phone = dial(seed++, false);
    phone.control = run(phone.connection->openBi()).value().value();
    ASSERT_TRUE(write(phone.control.send, TavrelBinaryCodec::encodeWithLengthPrefix(Bytes{0xEE})));
    scheduler.advance(0.05);
    if (c.firstMessage) {
      ASSERT_TRUE(write(phone.control.send, TavrelBinaryCodec::encodeWithLengthPrefix(*c.firstMessage)));
    }
    const double spokeAt = scheduler.now();
    // Pings every two seconds meanwhile.
    scheduler.advance(c.limit - 2.0);
    EXPECT_FALSE(phone.connection->closeReason()) << "dropped early";
    std::size_t pings = 0;
    while (true) {
      auto message = readControl(phone);
      if (!message || message->is<msg::Ping>()) ++pings;
      if (!message || pings >= 2) break;
    }
    EXPECT_EQ(pings, 2u);
    scheduler.advance(spokeAt + c.limit + 2.5 - scheduler.now());
    const auto reason = phone.connection->closeReason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->text(), c.reason);
  }
}

}  // namespace
}  // namespace tavrel
