#include "host/transport/host_p2p_transport.h"

#include <gtest/gtest.h>

#include "core/protocol/file_stream_framing.h"
#include "host/transport/host_p2p_transport_fixture.h"

namespace tavrel {
namespace {
using testing::HostP2PTransportTest;
using testing::kOtherRelay;
using testing::kRelay;
using testing::kToken;
using testing::SlowBindNetwork;

using RelayReach = HostP2PTransport::RelayReach;

TEST_F(HostP2PTransportTest, StopEndsEveryClientOnceAndPublishesTheCountDown) {
  makeTransport();
  startAndBind();
  std::vector<Phone> phones;
  for (std::uint8_t seed = 1; seed <= 3; ++seed) phones.push_back(dial(seed));
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(states.back(), ConnectionState::connected({"iPhone", "iPhone", "iPhone"}));
  const std::size_t before = states.size();

  transport->stop();
  scheduler.advance(0.5);
  const std::vector<ConnectionState> tail(states.begin() + static_cast<std::ptrdiff_t>(before), states.end());
  EXPECT_EQ(tail, (std::vector<ConnectionState>{ConnectionState::connected({"iPhone", "iPhone"}),
                                                ConnectionState::connectedTo("iPhone"), ConnectionState::disconnected()}));
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_EQ(released.size(), 3u);
  EXPECT_EQ(logs.count("p2p drop — Remote stopped"), 3u);
  EXPECT_EQ(logs.count("p2p totals tx="), 3u);
  for (auto& phone : phones) {
    const auto reason = phone.connection->closeReason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, 0u);
    EXPECT_EQ(reason->text(), "Remote stopped");
  }
  EXPECT_EQ(transport->queue().sync([this] { return transport->localEndpointID(); }), std::nullopt);
}

TEST_F(HostP2PTransportTest, DroppingTwiceReportsOnceAndTheLastDropLeavesItAdvertising) {
  makeTransport();
  startAndBind();
  auto phone = dial(1);
  ASSERT_EQ(added.size(), 1u);
  transport->drop(added[0], "bye now");
  transport->drop(added[0], "again");
  scheduler.advance(0.5);
  EXPECT_EQ(removed, added);
  EXPECT_EQ(released, added);
  EXPECT_EQ(states.back(), ConnectionState::advertising());
  EXPECT_EQ(phone.connection->closeReason().value().text(), "bye now");
  EXPECT_EQ(logs.count("drop — again"), 0u);
}

TEST_F(HostP2PTransportTest, ABindFinishedForAnOlderGenerationIsClosedNotKept) {
  makeTransport(std::make_shared<SlowBindNetwork>(net->machine("mac"), 1.0));
  transport->start();
  scheduler.advance(0.2);
  transport->stop();
  transport->start();
  scheduler.advance(3.0);
  EXPECT_EQ(logs.count("bind finished for a binding already replaced — closed, not kept"), 1u);
  EXPECT_EQ(logs.count("p2p bound endpoint="), 1u);
  EXPECT_EQ(logs.count("restart in"), 0u);
  EXPECT_EQ(states.back(), ConnectionState::advertising());
  // The stale endpoint let its sockets go: the remembered ones are the adopted endpoint's.
  const auto sockets = hostEndpoint()->boundSockets();
  EXPECT_EQ(storedSockets, sockets);
}

// The host may let the transport go while its bind finishes: the last reference is then the
// one the state callback holds, and the transport ends on its own queue in the middle of the
// binding's task, which goes on using that queue.
TEST_F(HostP2PTransportTest, ATransportEndedByItsBindsStateCallbackLeavesTheBindSafe) {
  makeTransport();
  afterState = [this] {
    if (states.back() == ConnectionState::advertising()) transport.reset();
  };
  transport->start();
  scheduler.advance(3.0);
  EXPECT_FALSE(transport);
  EXPECT_EQ(logs.count("p2p bound endpoint="), 1u);
}

TEST_F(HostP2PTransportTest, RestartsBackOffAndStartOverOnceABindIsAdopted) {
  secretFails = true;
  makeTransport();
  transport->start();
  scheduler.advance(30.0);
  const auto lines = logs.matching("p2p restart in");
  ASSERT_GE(lines.size(), 6u);
  const std::vector<std::string> expected = {"restart in 0.5s (attempt 1) — bind failed", "restart in 1.0s (attempt 2)",
                                             "restart in 2.0s (attempt 3)", "restart in 4.0s (attempt 4)",
                                             "restart in 5.0s (attempt 5)", "restart in 5.0s (attempt 6)"};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
  EXPECT_EQ(states.back(), ConnectionState::failed("P2P bind failed: keychain locked"));

  // The secret comes back: the next restart binds, and a later end of the accept loop starts
  // the delays from the beginning.
  secretFails = false;
  scheduler.advance(6.0);
  auto endpoint = hostEndpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(states.back(), ConnectionState::advertising());
  testing::LogCapture after;
  run(endpoint->close());
  scheduler.advance(0.1);
  EXPECT_EQ(after.count("acceptNext returned nil"), 1u);
  EXPECT_EQ(after.count("accept loop ended — scheduling restart"), 1u);
  EXPECT_EQ(after.count("restart in 0.5s (attempt 1) — accept ended"), 1u);
  EXPECT_EQ(states.back(), ConnectionState::failed("P2P accept ended — retrying…"));
  scheduler.advance(1.0);
  EXPECT_NE(hostEndpoint(), nullptr);
  EXPECT_NE(hostEndpoint(), endpoint);
}

TEST_F(HostP2PTransportTest, RemembersItsPortsAndFallsBackToFreshOnesWhenTheyAreTaken) {
  makeTransport();
  startAndBind();
  EXPECT_EQ(logs.count("(first bind)"), 1u);
  ASSERT_EQ(storedSockets.size(), 2u);
  EXPECT_TRUE(storedSockets[0].starts_with("0.0.0.0:"));
  EXPECT_TRUE(storedSockets[1].starts_with("[::]:"));
  const auto remembered = storedSockets;

  // The next start binds the same ports again.
  transport->stop();
  scheduler.advance(0.5);
  transport->start();
  scheduler.advance(0.5);
  EXPECT_EQ(logs.count("(the remembered ports)"), 1u);
  EXPECT_EQ(hostEndpoint()->boundSockets(), remembered);
  EXPECT_EQ(storedSockets, remembered);

  // Another program holds one of them: fresh ports, and those are remembered instead.
  transport->stop();
  scheduler.advance(0.5);
  net->holdSocket("mac", remembered[0]);
  storedSockets.insert(storedSockets.begin(), "bogus");
  transport->start();
  scheduler.advance(0.5);
  EXPECT_EQ(logs.count("p2p remembered socket bogus rejected — "), 1u);
  EXPECT_EQ(logs.count("p2p remembered ports bogus " + remembered[0] + " " + remembered[1] + " unavailable — "), 1u);
  EXPECT_EQ(logs.count("(fresh ports)"), 1u);
  ASSERT_TRUE(hostEndpoint());
  EXPECT_NE(storedSockets, remembered);
  EXPECT_EQ(storedSockets.size(), 2u);
}

TEST_F(HostP2PTransportTest, TheTicketIsPublishedOnlineWithTheRelayOrDirectOnlyAfterFiveSeconds) {
  // The relay answers at once: one ticket naming it, reach reached, no direct-only ticket.
  makeTransport();
  startAndBind();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].second, "relay");
  const auto parsed = P2PTicket::parse(tickets[0].first);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->id, hostEndpoint()->id());
  EXPECT_EQ(parsed->relayURL, std::optional<std::string>(kRelay));
  EXPECT_EQ(reaches, (std::vector<RelayReach>{RelayReach::reached}));
  EXPECT_EQ(homeRelays, (std::vector<std::vector<std::string>>{{kRelay}}));
  EXPECT_EQ(logs.count("ticket published relay=relay-use addresses=2"), 1u);
  // The relay line names the relays, never their access token.
  EXPECT_EQ(logs.count("p2p relay map = https://relay-use.tavrel.invalid/, https://relay-euw.tavrel.invalid/"), 1u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  scheduler.advance(10.0);
  EXPECT_EQ(tickets.size(), 1u);
  EXPECT_EQ(logs.count("publishing a direct-only ticket"), 0u);

  // Every 45 s the ticket is published again, without a second published line.
  scheduler.advance(40.0);
  EXPECT_EQ(tickets.size(), 2u);
  EXPECT_EQ(logs.count("ticket published relay="), 1u);
}

TEST_F(HostP2PTransportTest, WithoutTheRelayTheTicketGoesDirectThenUnreachableThenReachedAfterAll) {
  net->setRelayUp(kRelay, false);
  net->setRelayUp(kOtherRelay, false);
  makeTransport();
  startAndBind();
  scheduler.advance(5.0);
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].second, "direct");
  EXPECT_EQ(P2PTicket::parse(tickets[0].first)->relayURL, std::nullopt);
  EXPECT_EQ(logs.count("no relay after 5s — publishing a direct-only ticket"), 1u);
  EXPECT_EQ(logs.count("ticket published relay=NONE addresses=2"), 1u);
  EXPECT_TRUE(homeRelays.empty()) << "the home relays were empty already";

  scheduler.advance(10.0);
  EXPECT_EQ(reaches.back(), RelayReach::unreachable);
  EXPECT_EQ(logs.count("no relay 15s after bind — Remote can’t be reached from away"), 1u);

  net->setRelayUp(kRelay, true);
  scheduler.advance(1.0);
  EXPECT_EQ(reaches, (std::vector<RelayReach>{RelayReach::unreachable, RelayReach::reached}));
  EXPECT_EQ(logs.count("relay reached after all"), 1u);
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[1].second, "relay");
  EXPECT_EQ(homeRelays, (std::vector<std::vector<std::string>>{{kRelay}}));
  EXPECT_EQ(logs.count("ticket published relay=relay-use"), 1u);
}

// A relay that turns the host's token away was said only in the relay's own log: the host
// waited, said "no relay", and offered a code that no device away could use.
TEST_F(HostP2PTransportTest, ARelayThatRefusesTheTokenIsSaidOnTheHostAndNoCodeIsOffered) {
  net->requireRelayToken(kRelay, "another token");
  net->requireRelayToken(kOtherRelay, "another token");
  makeTransport();
  startAndBind();
  scheduler.advance(TavrelP2PConstants::relayReachGrace + 1.0);
  EXPECT_TRUE(tickets.empty()) << "no ticket, so no pairing code";
  EXPECT_EQ(reaches, (std::vector<RelayReach>{RelayReach::refused}));
  EXPECT_EQ(logs.count("p2p the relay refused this host's token (bad access token) — no connection code offered"), 1u);
  EXPECT_EQ(logs.count("no relay after"), 0u);
  EXPECT_EQ(logs.count("no relay 15s after bind"), 0u);

  // The relay takes the token after all (its tokens changed): the ticket and the code come.
  net->requireRelayToken(kRelay, std::nullopt);
  scheduler.advance(1.0);
  EXPECT_EQ(reaches, (std::vector<RelayReach>{RelayReach::refused, RelayReach::reached}));
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].second, "relay");
}

TEST_F(HostP2PTransportTest, ARelayRecheckThatGoesUnansweredStartsTheWatchAgain) {
  makeTransport();
  startAndBind();
  ASSERT_EQ(reaches, (std::vector<RelayReach>{RelayReach::reached}));

  // The relay answers at once: nothing to say.
  transport->recheckRelay("wake");
  scheduler.advance(3.0);
  EXPECT_EQ(reaches, (std::vector<RelayReach>{RelayReach::reached}));
  EXPECT_EQ(logs.count("did not answer a recheck"), 0u);

  // The relay is gone: two seconds later the watch starts again, and a second recheck in the
  // meantime does nothing.
  net->setRelayUp(kRelay, false);
  net->setRelayUp(kOtherRelay, false);
  transport->recheckRelay("wake");
  scheduler.advance(1.0);
  transport->recheckRelay("again");
  scheduler.advance(1.5);
  EXPECT_EQ(logs.count("p2p relay did not answer a recheck (wake) in 2s — waiting on it again"), 1u);
  EXPECT_EQ(logs.count("recheck (again)"), 0u);
  EXPECT_EQ(reaches.back(), RelayReach::waiting);
  scheduler.advance(15.0);
  EXPECT_EQ(reaches.back(), RelayReach::unreachable);

  // The answer comes after all.
  net->setRelayUp(kRelay, true);
  scheduler.advance(1.0);
  EXPECT_EQ(reaches, (std::vector<RelayReach>{RelayReach::reached, RelayReach::waiting, RelayReach::unreachable,
                                              RelayReach::reached}));
  EXPECT_EQ(logs.count("relay reached after all"), 1u);
}

// A pairing code is a way in from away: without a relay set there is none, and a direct-only
// ticket that names no address a phone could dial (loopback alone) is not offered either.
TEST_F(HostP2PTransportTest, NoTicketWithoutARelaySetOrWithoutAnAddressAPhoneCouldDial) {
  struct Case {
    const char* name;
    bool relaySet;
    std::string line;
  };
  const auto given = relays;
  for (const Case& c : {Case{"no relay set", false, "p2p relay map = none"},
                       Case{"relay down, loopback only", true,
                            "p2p no relay and none of 1 addresses a phone could dial — no pairing code offered"}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture lines;
    relays = c.relaySet ? given : std::vector<RelayEndpoint>{};
    net->setRelayUp(kRelay, false);
    net->setRelayUp(kOtherRelay, false);
    makeTransport(net->machine(std::string("mac-") + (c.relaySet ? "a" : "b"), {"127.0.0.1"}));
    startAndBind();
    scheduler.advance(TavrelP2PConstants::relayReachGrace + 1.0);
    EXPECT_TRUE(hostEndpoint()) << "the endpoint still serves this network";
    EXPECT_TRUE(tickets.empty()) << "no pairing code no phone could use";
    EXPECT_EQ(lines.count(c.line), 1u);
    EXPECT_EQ(lines.count("publishing a direct-only ticket"), c.relaySet ? 1u : 0u);
    transport->stop();
    scheduler.advance(1.0);
  }
}

TEST_F(HostP2PTransportTest, LoopbackAndLinkLocalAddressesStayOutOfTheTicket) {
  net->machine("mac", {"192.168.1.20", "127.0.0.1", "fe80::1", "2001:db8::20"});
  makeTransport();
  startAndBind();
  ASSERT_FALSE(tickets.empty());
  const auto parsed = P2PTicket::parse(tickets.back().first);
  ASSERT_TRUE(parsed.has_value());
  const auto sockets = hostEndpoint()->boundSockets();
  const std::string port4 = sockets[0].substr(sockets[0].rfind(':') + 1);
  const std::string port6 = sockets[1].substr(sockets[1].rfind(':') + 1);
  EXPECT_EQ(parsed->directAddresses,
            (std::vector<std::string>{"192.168.1.20:" + port4, "[2001:db8::20]:" + port6}));
  EXPECT_EQ(logs.count("ticket 2/4 addresses, " + std::to_string(tickets.back().first.size()) + " chars"), 1u);
}

TEST_F(HostP2PTransportTest, AdmissionRefusesAnotherProtocolAndABusyHost) {
  makeTransport();
  startAndBind();
  auto old = dial(1, false, {"quolm.tavrel/0"});
  const auto reason = old.connection->closeReason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, 2u);
  EXPECT_EQ(reason->text(), "ALPN mismatch — update Tavrel");
  EXPECT_TRUE(added.empty());

  busy = true;
  auto refused = dial(2, false);
  ASSERT_TRUE(refused.connection->closeReason());
  EXPECT_EQ(refused.connection->closeReason()->code, 1u);
  EXPECT_EQ(refused.connection->closeReason()->text(), "Computer busy (max clients)");
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(logs.count("reject — Mac busy (max clients) peer="), 1u);

  // A client's identity is the key it proved.
  busy = false;
  auto phone = dial(3);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(transport->queue().sync([&] { return transport->remoteEndpointID(added[0]); }), phone.endpoint->id());
}

TEST_F(HostP2PTransportTest, AnAdmissionThatRacesStopRegistersNoClient) {
  makeTransport(testing::slowHandoverNetwork(net->machine("mac"), 1.0));
  startAndBind();
  bool allocated = false;
  HostP2PTransport::Callbacks callbacks;
  callbacks.allocateClientID = [&allocated]() -> std::optional<HostClientID> {
    allocated = true;
    return HostClientID{Uuid::random()};
  };
  callbacks.onClientAdded = [this](HostClientID id) { added.push_back(id); };
  callbacks.onStateChange = [this](const ConnectionState& state) { states.push_back(state); };
  transport->setCallbacks(std::move(callbacks));

  auto phone = dial(1, false);
  ASSERT_TRUE(phone.connection);
  transport->stop();
  scheduler.advance(2.0);
  EXPECT_FALSE(allocated);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(states.back(), ConnectionState::disconnected());
  EXPECT_TRUE(phone.connection->closeReason().has_value());
}

TEST_F(HostP2PTransportTest, UnauthorisedConnectionsAreCappedInAllAndPerPhone) {
  makeTransport();
  startAndBind();
  std::vector<Phone> phones;
  for (int i = 0; i < 4; ++i) phones.push_back(dial(1, false));
  ASSERT_EQ(added.size(), 4u);
  auto fifth = dial(1, false);
  ASSERT_TRUE(fifth.connection->closeReason());
  EXPECT_EQ(fifth.connection->closeReason()->code, 1u);
  EXPECT_EQ(added.size(), 4u);

  for (std::uint8_t seed = 2; added.size() < 16; ++seed) phones.push_back(dial(seed, false));
  auto seventeenth = dial(40, false);
  ASSERT_TRUE(seventeenth.connection->closeReason());
  EXPECT_EQ(seventeenth.connection->closeReason()->text(), "Computer busy (max clients)");
  EXPECT_EQ(added.size(), 16u);
  EXPECT_EQ(logs.count("unauthorised connection(s) open"), 1u) << "one line per window";

  // An authorised client no longer counts.
  transport->setAuthorized(added[0]);
  scheduler.runUntilIdle();
  auto admitted = dial(41, false);
  EXPECT_FALSE(admitted.connection->closeReason());
  EXPECT_EQ(added.size(), 17u);
}

// Admission counts on its own register: every way a client ends must take it out of there.
TEST_F(HostP2PTransportTest, AnEndedClientNoLongerCountsAgainstThePerPhoneCap) {
  makeTransport();
  startAndBind();
  std::vector<Phone> phones;
  for (std::size_t i = 0; i < HostP2PTransport::maxUnauthorizedPerPeer; ++i) phones.push_back(dial(1, false));
  ASSERT_EQ(added.size(), HostP2PTransport::maxUnauthorizedPerPeer);
  transport->drop(added[0], "dropped");
  phones[1].connection->close(0, asBytes("closed by the phone"));
  scheduler.advance(0.5);
  ASSERT_EQ(removed.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto again = dial(1, false);
    EXPECT_FALSE(again.connection->closeReason());
    phones.push_back(std::move(again));
  }
  EXPECT_TRUE(dial(1, false).connection->closeReason()) << "at the cap again";
  EXPECT_EQ(added.size(), HostP2PTransport::maxUnauthorizedPerPeer + 2);
}

TEST_F(HostP2PTransportTest, TheControlStreamDeadlineEndsOnlyThePeerItWasSetFor) {
  makeTransport();
  startAndBind();
  const HostClientID reused{Uuid::random()};
  nextIDs = {reused, reused};
  auto first = dial(1, false);
  ASSERT_EQ(added.size(), 1u);
  scheduler.advance(5.0);
  transport->drop(reused, "replaced");
  scheduler.advance(1.0);
  auto second = dial(2, false);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(removed.size(), 1u);

  // The first peer's deadline passes: the second peer under the same identifier stays.
  scheduler.advance(9.5);
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_FALSE(second.connection->closeReason());
  // Its own deadline ends it.
  scheduler.advance(6.0);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(second.connection->closeReason().value().text(), "no control stream after 15s");

  // A client that opens its control stream at 14 s stays.
  auto late = dial(3, false);
  scheduler.advance(13.8);
  auto control = run(late.connection->openBi()).value().value();
  ASSERT_TRUE(run(control.send->writeAll(ByteBuffer::copyOf(asBytes("x")))).value().has_value());
  scheduler.advance(5.0);
  EXPECT_FALSE(late.connection->closeReason());
  EXPECT_EQ(removed.size(), 2u);
}

TEST_F(HostP2PTransportTest, StopClientEndsAClientThatNeverReadsWithinFiveSeconds) {
  SimLinkSettings settings;
  settings.streamWindow = 4096;
  settings.sendBuffer = 1024;
  net->setLinkSettings(settings);
  makeTransport();
  startAndBind();
  auto phone = dial(1);
  ASSERT_EQ(added.size(), 1u);
  // The client never reads its control stream: these fill its window and the writer waits.
  for (int i = 0; i < 5; ++i) transport->send(msg::StopStream{std::string(3000, 'x')}, added[0]);
  scheduler.advance(1.0);
  ASSERT_TRUE(removed.empty());

  transport->stopClient(added[0], "session ended");
  scheduler.advance(4.9);
  EXPECT_TRUE(removed.empty());
  scheduler.advance(0.2);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(logs.count("stop — session ended"), 1u);
  EXPECT_EQ(phone.connection->closeReason().value().text(), "Stopped: session ended");
}

TEST_F(HostP2PTransportTest, StopClientEndsAReadingClientTwoSecondsAfterItsMessage) {
  makeTransport();
  startAndBind();
  auto phone = dial(1);
  ASSERT_EQ(added.size(), 1u);
  transport->stopClient(added[0], "bye");
  scheduler.advance(0.2);
  // The answer to the dial's ping comes first.
  const auto pong = run(phone.control.recv->readExact(4 + TavrelBinaryCodec::encode(msg::Pong{}).size()));
  ASSERT_TRUE(pong && *pong);
  const auto length = run(phone.control.recv->readExact(4)).value().value();
  const std::uint32_t size = length[0] | length[1] << 8 | length[2] << 16 | static_cast<std::uint32_t>(length[3]) << 24;
  const auto body = run(phone.control.recv->readExact(size)).value().value();
  const auto decoded = TavrelBinaryCodec::decode(body);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(decoded->is<msg::StopStream>());
  EXPECT_EQ(decoded->getIf<msg::StopStream>()->reason, std::optional<std::string>("bye"));
  EXPECT_TRUE(removed.empty());
  scheduler.advance(2.0);
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_EQ(phone.connection->closeReason().value().text(), "Stopped: bye");
}

TEST_F(HostP2PTransportTest, AFileStreamStartsWithItsKindAndTransferAndCarriesChunkFrames) {
  makeTransport();
  startAndBind();
  auto phone = dial(1);
  ASSERT_EQ(added.size(), 1u);
  const Uuid transfer = Uuid::random();
  auto stream = run(transport->openFileStream(added[0], transfer)).value();
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->chunkBytes, 262'144);
  EXPECT_TRUE(run(stream->write(ByteBuffer::copyOf(asBytes("abc")))).value());
  run(stream->finish(Bytes(32, 7)));
  auto received = run(phone.connection->acceptUni()).value().value();
  const auto bytes = run(received->readToEnd(1 << 20)).value().value();
  Bytes expected = FileStreamFraming::header(transfer);
  const Bytes chunk = FileStreamFraming::chunkFrame(asBytes("abc"));
  const Bytes end = FileStreamFraming::endFrame(Bytes(32, 7));
  expected.insert(expected.end(), chunk.begin(), chunk.end());
  expected.insert(expected.end(), end.begin(), end.end());
  EXPECT_EQ(bytes.toBytes(), expected);
  EXPECT_EQ(bytes[0], 0x38);
  EXPECT_TRUE(std::equal(transfer.bytes.begin(), transfer.bytes.end(), bytes.begin() + 1));

  EXPECT_EQ(run(transport->openFileStream(HostClientID{Uuid::random()}, transfer)).value(), std::nullopt);
}

TEST_F(HostP2PTransportTest, AClientThatStopsReadingIsDroppedAtTheSendBacklogCap) {
  makeTransport();
  startAndBind();
  auto phone = dial(1);
  ASSERT_EQ(added.size(), 1u);
  // The phone never reads its control stream: a megabyte of clipboard and control messages
  // at a time piles up until the cap.
  const std::string megabyte(1 << 20, 'x');
  for (int i = 0; i < 24; ++i) {
    transport->send(msg::StopStream{megabyte}, added[0]);
    transport->send(msg::ClipboardText{megabyte}, added[0]);
    scheduler.advance(0.5);
    if (!removed.empty()) break;
  }
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(logs.count("client stalled"), 1u);
  EXPECT_EQ(phone.connection->closeReason().value().text(), "Send backlog full");
}

}  // namespace
}  // namespace tavrel
