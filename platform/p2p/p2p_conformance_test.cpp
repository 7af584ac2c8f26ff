// The conformance cases of every peer-to-peer backend; see p2p_conformance.h.
#include "platform/p2p/p2p_conformance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "tests/support/pump.h"

namespace tavrel {
namespace {

constexpr std::string_view kProtocol = "quolm.tavrel/1";

crypto::SecretBytes secretOf(std::uint8_t seed) { return crypto::SecretBytes::copyOf(Bytes(32, seed)); }

ByteBuffer patterned(std::size_t size, std::uint8_t salt) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + salt) & 0xFF);
  return ByteBuffer(std::move(bytes));
}

std::string textOf(const ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A connection admitted by the host the way the adapter admits one.
struct Admitted {
  std::shared_ptr<P2PConnection> connection;
  std::string alpn;
};

Task<P2PResult<Admitted>> admitNext(std::shared_ptr<P2PEndpoint> endpoint) {
  auto incoming = co_await endpoint->acceptNext();
  if (!incoming) co_return std::unexpected(P2PError::of(P2PErrorKind::endpointClosed));
  auto accepting = co_await incoming->accept();
  if (!accepting) co_return std::unexpected(accepting.error());
  auto alpn = co_await (*accepting)->alpn();
  if (!alpn) co_return std::unexpected(alpn.error());
  auto connection = co_await (*accepting)->connection();
  if (!connection) co_return std::unexpected(connection.error());
  co_return Admitted{*connection, std::string(alpn->begin(), alpn->end())};
}

Task<P2PResult<ByteBuffer>> readAllOfNextUni(std::shared_ptr<P2PConnection> connection, std::size_t limit) {
  auto stream = co_await connection->acceptUni();
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await (*stream)->readToEnd(limit);
}

Task<P2PResult<void>> writeAndFinish(std::shared_ptr<P2PSendStream> stream, ByteBuffer bytes) {
  auto written = co_await stream->writeAll(std::move(bytes));
  if (!written) co_return written;
  co_return stream->finish();
}

Task<P2PResult<std::shared_ptr<P2PSendStream>>> sendUni(std::shared_ptr<P2PConnection> connection, ByteBuffer bytes) {
  auto stream = co_await connection->openUni();
  if (!stream) co_return stream;
  auto done = co_await writeAndFinish(*stream, std::move(bytes));
  if (!done) co_return std::unexpected(done.error());
  co_return stream;
}

// Sends the datagram until one arrives (a datagram may be lost on a real path).
Task<P2PResult<ByteBuffer>> datagramThrough(std::shared_ptr<P2PConnection> from, std::shared_ptr<P2PConnection> to,
                                            ByteBuffer datagram) {
  auto sent = from->sendDatagram(datagram);
  if (!sent) co_return std::unexpected(sent.error());
  co_return co_await to->readDatagram();
}

}  // namespace

P2PBindOptions P2PConformance::options(std::uint8_t seed, std::vector<std::string> alpns) {
  P2PBindOptions options;
  options.secretKey = secretOf(seed);
  options.alpns = std::move(alpns);
  options.relayMode = bed().relayMode();
  return options;
}

std::shared_ptr<P2PEndpoint> P2PConformance::bind(const std::string& machine, P2PBindOptions bindOptions) {
  auto network = bed().machine(machine);
  auto endpoint = run(network->bind(std::move(bindOptions)));
  if (!endpoint || !endpoint->has_value()) {
    ADD_FAILURE() << "bind on " << machine << " failed"
                  << (endpoint ? ": " + endpoint->error().description() : std::string(" (timed out)"));
    return nullptr;
  }
  return **endpoint;
}

std::optional<P2PConformance::Pair> P2PConformance::connectPair(std::vector<std::string> clientAlpns,
                                                                bool clientTakesDatagrams) {
  Pair pair;
  pair.hostEndpoint = bind("host", options(1));
  auto clientOptions = options(2, std::move(clientAlpns));
  clientOptions.takesDatagrams = clientTakesDatagrams;
  pair.clientEndpoint = bind("phone", std::move(clientOptions));
  if (!pair.hostEndpoint || !pair.clientEndpoint) return std::nullopt;
  auto admitted = start(admitNext(pair.hostEndpoint));
  auto dialled = run(pair.clientEndpoint->connect(pair.hostEndpoint->address()));
  if (!dialled || !dialled->has_value()) {
    ADD_FAILURE() << "connect failed" << (dialled ? ": " + dialled->error().description() : std::string());
    return std::nullopt;
  }
  pair.client = **dialled;
  auto hostSide = finish(admitted);
  if (!hostSide || !hostSide->has_value()) {
    ADD_FAILURE() << "admission failed" << (hostSide ? ": " + hostSide->error().description() : std::string());
    return std::nullopt;
  }
  pair.host = (*hostSide)->connection;
  pair.alpnSeenByHost = (*hostSide)->alpn;
  return pair;
}

namespace {

TEST_P(P2PConformance, BindDerivesTheIdentifierFromTheSecretAndReportsItsSockets) {
  auto endpoint = bind("host", options(1));
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->id(), *P2PEndpointID::fromSecret(secretOf(1)));
  EXPECT_EQ(endpoint->shortID(), endpoint->id().substr(0, 10));
  EXPECT_EQ(endpoint->address().id, endpoint->id());

  const auto sockets = endpoint->boundSockets();
  ASSERT_FALSE(sockets.empty());
  for (const auto& socket : sockets) {
    const auto canonical = P2PSocketAddress::canonical(socket);
    ASSERT_TRUE(canonical.has_value()) << socket;
    EXPECT_EQ(*canonical, socket);
    EXPECT_FALSE(socket.ends_with(":0")) << socket;
  }
  for (const auto& direct : endpoint->address().directAddresses) {
    EXPECT_TRUE(P2PSocketAddress::canonical(direct).has_value()) << direct;
  }

  // A second bind with the same secret has the same identifier.
  auto again = bind("host", options(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), endpoint->id());

  const auto badSecret = run(bed().machine("other")->bind([] {
    P2PBindOptions bad;
    bad.secretKey = crypto::SecretBytes::copyOf(Bytes(16, 1));
    bad.alpns = {std::string(kProtocol)};
    return bad;
  }()));
  ASSERT_TRUE(badSecret.has_value());
  ASSERT_FALSE(badSecret->has_value());
  EXPECT_EQ(badSecret->error().kind, P2PErrorKind::invalidArgument);
}

TEST_P(P2PConformance, AcceptNextGivesNoneOnceTheEndpointIsClosed) {
  auto endpoint = bind("host", options(1));
  ASSERT_TRUE(endpoint);
  auto waiting = start(endpoint->acceptNext());
  ASSERT_TRUE(run(endpoint->close()).has_value());
  EXPECT_TRUE(endpoint->isClosed());

  const auto ended = finish(waiting);
  ASSERT_TRUE(ended.has_value()) << "a wait in progress must end when the endpoint closes";
  EXPECT_EQ(*ended, nullptr);
  const auto after = run(endpoint->acceptNext());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, nullptr);
  EXPECT_TRUE(run(endpoint->close()).has_value()) << "a second close ends at once";
}

TEST_P(P2PConformance, AdmissionProvesThePeerKeysAndLetsTheHostRefuseAnotherProtocol) {
  auto pair = connectPair({"quolm.tavrel/0"});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->alpnSeenByHost, "quolm.tavrel/0");
  EXPECT_EQ(pair->host->remoteID(), *P2PEndpointID::fromSecret(secretOf(2)));
  EXPECT_EQ(pair->client->remoteID(), pair->hostEndpoint->id());

  const std::string reason = "ALPN mismatch — update Tavrel";
  pair->host->close(2, asBytes(reason));
  const auto closed = run(pair->client->closed());
  ASSERT_TRUE(closed.has_value() && closed->has_value());
  const P2PCloseReason* seen = &**closed;
  EXPECT_EQ(seen->kind, P2PCloseReason::Kind::remote);
  EXPECT_EQ(seen->code, 2u);
  EXPECT_EQ(seen->text(), reason);
  ASSERT_TRUE(pair->host->closeReason().has_value());
  EXPECT_EQ(pair->host->closeReason()->kind, P2PCloseReason::Kind::local);

  for (const auto& endpoint : {pair->hostEndpoint, pair->clientEndpoint}) {
    const auto counters = endpoint->counters();
    const auto opened = counters.find("num_conns_opened");
    ASSERT_NE(opened, counters.end());
    EXPECT_GE(opened->second.value, 1u);
    EXPECT_FALSE(opened->second.description.empty());
    EXPECT_TRUE(counters.contains("num_conns_direct"));
  }
}

TEST_P(P2PConformance, BidirectionalStreamCarriesBytesInOrderBothWays) {
  auto pair = connectPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->alpnSeenByHost, kProtocol);
  EXPECT_EQ(std::string(pair->client->alpn().begin(), pair->client->alpn().end()), kProtocol);

  auto opened = run(pair->client->openBi());
  ASSERT_TRUE(opened && opened->has_value());
  const P2PStreamPair client = **opened;
  const ByteBuffer big = patterned(300'000, 7);
  auto accepted = start(pair->host->acceptBi());
  ASSERT_TRUE(run(client.send->writeAll(ByteBuffer::copyOf(asBytes("hello")))).value().has_value());
  ASSERT_TRUE(run(client.send->writeAll(big)).value().has_value());
  auto hostSide = finish(accepted);
  ASSERT_TRUE(hostSide && hostSide->has_value());
  const P2PStreamPair host = **hostSide;

  auto greeting = run(host.recv->readExact(5));
  ASSERT_TRUE(greeting && greeting->has_value());
  EXPECT_EQ(textOf(**greeting), "hello");
  auto body = run(host.recv->readExact(big.size()));
  ASSERT_TRUE(body && body->has_value());
  EXPECT_EQ(**body, big);

  ASSERT_TRUE(run(writeAndFinish(host.send, ByteBuffer::copyOf(asBytes("pong")))).value().has_value());
  auto answer = run(client.recv->readToEnd(1024));
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(textOf(**answer), "pong");

  // The FIN after the last byte: a read past it ends early.
  client.send->finish();
  auto rest = run(host.recv->readExact(1));
  ASSERT_TRUE(rest.has_value());
  ASSERT_FALSE(rest->has_value());
  EXPECT_EQ(rest->error().kind, P2PErrorKind::endOfStream);
}

TEST_P(P2PConformance, ReadToEndFailsAboveItsLimit) {
  auto pair = connectPair();
  ASSERT_TRUE(pair);
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool fits;
  };
  for (const Case c : {Case{0, 0, true}, Case{4096, 4096, true}, Case{4097, 4096, false}, Case{70'000, 65'536, false}}) {
    auto received = start(readAllOfNextUni(pair->host, c.limit));
    auto sent = run(sendUni(pair->client, patterned(std::max<std::size_t>(c.size, 0), 3)));
    ASSERT_TRUE(sent && sent->has_value()) << c.size;
    auto result = finish(received);
    ASSERT_TRUE(result.has_value()) << c.size;
    if (c.fits) {
      ASSERT_TRUE(result->has_value()) << c.size << ": " << result->error().description();
      EXPECT_EQ(**result, patterned(c.size, 3));
    } else {
      ASSERT_FALSE(result->has_value()) << c.size;
      EXPECT_EQ(result->error().kind, P2PErrorKind::tooLong);
    }
  }
}

TEST_P(P2PConformance, PendingDataLastsUntilTheFinIsAcknowledged) {
  auto pair = connectPair();
  ASSERT_TRUE(pair);
  auto opened = run(pair->client->openUni());
  ASSERT_TRUE(opened && opened->has_value());
  auto stream = **opened;
  EXPECT_TRUE(stream->setPriority(5).has_value());
  auto received = start(readAllOfNextUni(pair->host, 1 << 20));

  ASSERT_TRUE(run(stream->writeAll(patterned(50'000, 1))).value().has_value());
  EXPECT_TRUE(stream->hasPendingData()) << "the FIN is not sent yet";
  ASSERT_TRUE(stream->finish().has_value());
  const auto acknowledged = run(stream->stopped());
  ASSERT_TRUE(acknowledged && acknowledged->has_value());
  EXPECT_EQ(**acknowledged, std::nullopt) << "everything was acknowledged";
  EXPECT_FALSE(stream->hasPendingData());

  auto bytes = finish(received);
  ASSERT_TRUE(bytes && bytes->has_value());
  EXPECT_EQ(**bytes, patterned(50'000, 1));

  const auto again = stream->finish();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, P2PErrorKind::streamFinished);
}

TEST_P(P2PConformance, StopReachesTheWriterAndResetReachesTheReader) {
  auto pair = connectPair();
  ASSERT_TRUE(pair);

  // The reader stops: the writer's stopped() answers the code and later writes fail.
  auto opened = run(pair->client->openUni());
  ASSERT_TRUE(opened && opened->has_value());
  auto stoppedStream = **opened;
  ASSERT_TRUE(run(stoppedStream->writeAll(ByteBuffer::copyOf(asBytes("x")))).value().has_value());
  auto accepted = run(pair->host->acceptUni());
  ASSERT_TRUE(accepted && accepted->has_value());
  ASSERT_TRUE((**accepted)->stop(9).has_value());
  const auto code = run(stoppedStream->stopped());
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, std::optional<std::uint64_t>(9));
  const auto late = run(stoppedStream->writeAll(ByteBuffer::copyOf(asBytes("more"))));
  ASSERT_TRUE(late && !late->has_value());
  EXPECT_EQ(late->error().kind, P2PErrorKind::streamStopped);
  EXPECT_EQ(late->error().code, std::optional<std::uint64_t>(9));
  EXPECT_FALSE(stoppedStream->hasPendingData());

  // The writer resets: the reader fails with the code, and the writer's own stopped() tells
  // that the stream was not delivered.
  opened = run(pair->client->openUni());
  ASSERT_TRUE(opened && opened->has_value());
  auto resetStream = **opened;
  auto received = start(readAllOfNextUni(pair->host, 1 << 20));
  ASSERT_TRUE(run(resetStream->writeAll(patterned(1000, 2))).value().has_value());
  auto stopped = start(resetStream->stopped());
  ASSERT_TRUE(resetStream->reset(5).has_value());
  const auto outcome = finish(stopped);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value()) << "a reset stream is never reported as delivered";
  EXPECT_EQ(outcome->error().kind, P2PErrorKind::streamReset);
  EXPECT_FALSE(resetStream->hasPendingData());
  const auto read = finish(received);
  ASSERT_TRUE(read && !read->has_value());
  EXPECT_EQ(read->error().kind, P2PErrorKind::streamReset);
  EXPECT_EQ(read->error().code, std::optional<std::uint64_t>(5));
}

TEST_P(P2PConformance, DatagramsArriveAndTheOversizeOneIsRefused) {
  auto pair = connectPair({std::string(kProtocol)}, /*clientTakesDatagrams=*/false);
  ASSERT_TRUE(pair);
  const auto max = pair->client->maxDatagramSize();
  ASSERT_TRUE(max.has_value());
  EXPECT_GE(*max, 1000u);
  EXPECT_GT(pair->client->datagramSendBufferSpace(), 0u);

  std::optional<P2PResult<ByteBuffer>> arrived;
  for (int attempt = 0; attempt < 5 && !(arrived && arrived->has_value()); ++attempt) {
    arrived = run(datagramThrough(pair->client, pair->host, patterned(600, 9)), 2.0);
  }
  ASSERT_TRUE(arrived && arrived->has_value());
  EXPECT_EQ(**arrived, patterned(600, 9));

  const auto tooLarge = pair->client->sendDatagram(patterned(*max + 1, 0));
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error().kind, P2PErrorKind::datagramTooLarge);
  EXPECT_TRUE(pair->client->sendDatagram(patterned(*max, 0)).has_value()) << "the largest one fits";

  // The client takes no datagrams: the host learns it and is refused.
  EXPECT_EQ(pair->host->maxDatagramSize(), std::nullopt);
  const auto refused = pair->host->sendDatagram(patterned(10, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, P2PErrorKind::datagramsUnsupported);
}

TEST_P(P2PConformance, ClosingEndsEveryWaitWithTheReason) {
  auto pair = connectPair();
  ASSERT_TRUE(pair);
  auto bi = start(pair->host->acceptBi());
  auto uni = start(pair->host->acceptUni());
  auto datagram = start(pair->host->readDatagram());
  auto closed = start(pair->host->closed());
  auto opened = run(pair->host->openUni());
  ASSERT_TRUE(opened && opened->has_value());
  auto hostStream = **opened;
  auto stopped = start(hostStream->stopped());

  pair->client->close(1, asBytes("Mac busy (max clients)"));

  const P2PCloseReason expected{P2PCloseReason::Kind::remote, 1, "Mac busy (max clients)"};
  const auto reason = finish(closed);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, std::optional(expected));
  const auto biResult = finish(bi);
  const auto uniResult = finish(uni);
  const auto datagramResult = finish(datagram);
  const auto stoppedResult = finish(stopped);
  ASSERT_TRUE(biResult && uniResult && datagramResult && stoppedResult);
  for (const P2PError& error : {biResult->error(), uniResult->error(), datagramResult->error(), stoppedResult->error()}) {
    EXPECT_EQ(error.kind, P2PErrorKind::connectionClosed);
    EXPECT_EQ(error.closeReason, std::optional(expected));
  }
  const auto write = run(hostStream->writeAll(ByteBuffer::copyOf(asBytes("late"))));
  ASSERT_TRUE(write && !write->has_value());
  EXPECT_EQ(write->error().kind, P2PErrorKind::connectionClosed);
  EXPECT_EQ(pair->client->closeReason()->kind, P2PCloseReason::Kind::local);
}

TEST_P(P2PConformance, ClosingTheEndpointClosesItsConnections) {
  auto pair = connectPair();
  ASSERT_TRUE(pair);
  auto hostClosed = start(pair->host->closed());
  auto clientClosed = start(pair->client->closed());
  ASSERT_TRUE(run(pair->hostEndpoint->close()).has_value());
  const auto local = finish(hostClosed);
  ASSERT_TRUE(local.has_value() && local->has_value());
  EXPECT_EQ((*local)->kind, P2PCloseReason::Kind::endpointClosed);
  const auto remote = finish(clientClosed, 40.0);
  ASSERT_TRUE(remote.has_value() && remote->has_value());
  EXPECT_EQ((*remote)->kind, P2PCloseReason::Kind::remote);
  EXPECT_EQ((*remote)->code, 0u);
}

TEST_P(P2PConformance, CancellingAWaitEndsItAndLeavesTheConnectionUsable) {
  auto pair = connectPair();
  ASSERT_TRUE(pair);
  auto datagram = start(pair->host->readDatagram());
  auto uni = start(pair->host->acceptUni());
  datagram.cancel();
  uni.cancel();
  const auto ended = finish(datagram);
  ASSERT_TRUE(ended && !ended->has_value());
  EXPECT_EQ(ended->error().kind, P2PErrorKind::cancelled);
  const auto uniEnded = finish(uni);
  ASSERT_TRUE(uniEnded && !uniEnded->has_value());
  EXPECT_EQ(uniEnded->error().kind, P2PErrorKind::cancelled);

  auto received = start(readAllOfNextUni(pair->host, 100));
  ASSERT_TRUE(run(sendUni(pair->client, ByteBuffer::copyOf(asBytes("still here")))).value().has_value());
  const auto bytes = finish(received);
  ASSERT_TRUE(bytes && bytes->has_value());
  EXPECT_EQ(textOf(**bytes), "still here");
}

TEST_P(P2PConformance, TheTicketOfAnAddressDialsTheEndpoint) {
  auto host = bind("host", options(1));
  auto phone = bind("phone", options(2));
  ASSERT_TRUE(host && phone);
  P2PEndpointAddress address = host->address();
  // What a published ticket keeps: no link-local addresses with a zone.
  std::erase_if(address.directAddresses, [](const std::string& text) { return text.find('%') != std::string::npos; });
  const auto ticket = P2PTicket::make(address);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().description();
  const auto parsed = P2PTicket::parse(*ticket);
  ASSERT_TRUE(parsed.has_value());
  auto admitted = start(admitNext(host));
  const auto dialled = run(phone->connect(*parsed));
  ASSERT_TRUE(dialled && dialled->has_value()) << (dialled ? dialled->error().description() : "timed out");
  EXPECT_EQ((**dialled)->remoteID(), host->id());
  const auto hostSide = finish(admitted);
  ASSERT_TRUE(hostSide && hostSide->has_value());
  EXPECT_EQ((*hostSide)->connection->remoteID(), phone->id());
}

TEST_P(P2PConformance, OnlineAnswersOnceTheHomeRelayIsReached) {
  if (!bed().relayMode().custom) GTEST_SKIP() << "this bed has no relay";
  auto endpoint = bind("host", options(1));
  ASSERT_TRUE(endpoint);
  const auto online = run(endpoint->online());
  ASSERT_TRUE(online && online->has_value());
  ASSERT_TRUE(endpoint->address().relayURL.has_value());
  EXPECT_EQ(*endpoint->address().relayURL, bed().relayMode().custom->relays().front().url);

  auto waiting = start(endpoint->online());
  run(endpoint->close());
  const auto ended = finish(waiting);
  ASSERT_TRUE(ended.has_value());
  // Either it answered before the close or the close ended it; it never hangs.
  if (!ended->has_value()) {
    EXPECT_EQ(ended->error().kind, P2PErrorKind::endpointClosed);
  }
}

TEST_P(P2PConformance, StatisticsCountTheTraffic) {
  auto pair = connectPair();
  ASSERT_TRUE(pair);
  auto received = start(readAllOfNextUni(pair->host, 1 << 20));
  ASSERT_TRUE(run(sendUni(pair->client, patterned(100'000, 4))).value().has_value());
  ASSERT_TRUE(finish(received).value().has_value());
  // A backend may publish its figures after the send that carried the last bytes: they can
  // trail what the host has read by a moment, never by more.
  const auto selectedOf = [](const std::vector<P2PPathInfo>& paths) {
    return std::find_if(paths.begin(), paths.end(), [](const P2PPathInfo& path) { return path.isSelected; });
  };
  EXPECT_TRUE(testing::waitUntil([&] {
    const auto paths = pair->client->paths();
    const auto selected = selectedOf(paths);
    return selected != paths.end() && selected->stats.txBytes >= 100'000u;
  }, std::chrono::seconds(10)));

  const auto totals = pair->client->totals();
  EXPECT_GT(totals.udpTx, 0);
  EXPECT_GT(totals.udpRx, 0);
  EXPECT_GE(totals.lostPackets, 0);

  const auto paths = pair->client->paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const P2PPathInfo& path) { return path.isSelected; }), 1);
  const auto selected = *selectedOf(paths);
  EXPECT_FALSE(selected.id.empty());
  EXPECT_FALSE(selected.remoteAddress.empty());
  EXPECT_NE(selected.isRelay, selected.isIP);
  EXPECT_GE(selected.stats.txBytes, 100'000u);
  EXPECT_GT(selected.stats.txDatagrams, 0u);
  EXPECT_GT(selected.stats.rxDatagrams, 0u);
  EXPECT_GT(selected.stats.cwnd, 0u);
  EXPECT_GT(selected.stats.currentMtu, 0u);
  EXPECT_EQ(selected.rttMs, selected.stats.rttMs);
}

}  // namespace

// Instantiated by each backend's own test file.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(P2PConformance);

}  // namespace tavrel
