#include "relay/relay_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/crypto/ed25519.h"
#include "relay/relay_config.h"
#include "tests/support/temp_dir.h"

namespace tavrel::relay {
namespace {

const std::string kTokenHex = "d2a94e0c7b13f856a0e7c3d9b8f142a6e5c07d3b91f8a24c6e0b7d5a3f19c82e";

// One UDP socket on 127.0.0.1 talking to the relay, as a host or a client would.
class Peer {
 public:
  explicit Peer(std::uint16_t relayPort) : relay_(asio::ip::make_address("127.0.0.1"), relayPort) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  std::string address() const { return addressText(socket_.local_endpoint()); }
  void send(const Message& message) { socket_.send_to(asio::buffer(encode(message)), relay_); }
  // The next message from the relay; none after a generous deadline (only reached on failure).
  std::optional<Message> next() {
    std::optional<Message> got;
    io_.restart();
    socket_.async_receive_from(asio::buffer(buffer_), from_, [&](asio::error_code error, std::size_t size) {
      if (!error) got = decode(ByteView(buffer_.data(), size));
    });
    io_.run_for(std::chrono::seconds(10));
    if (!io_.stopped()) {
      socket_.cancel();
      io_.run();
    }
    return got;
  }
  template <class T>
  std::optional<T> expect() {
    auto message = next();
    if (!message || !std::holds_alternative<T>(*message)) return std::nullopt;
    return std::get<T>(*message);
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_{io_};
  asio::ip::udp::endpoint relay_, from_;
  std::array<std::uint8_t, 65536> buffer_{};
};

struct RelayServerTest : ::testing::Test {
  RelayServerTest()
      : server({*parseToken(kTokenHex)}, RelayLimits{}, [this](const std::string& line) {
          std::lock_guard lock(mutex);
          lines.push_back(line);
        }) {
    EXPECT_TRUE(server.start("127.0.0.1", 0));
  }

  std::mutex mutex;
  std::vector<std::string> lines;
  RelayServer server;
  Token token = *parseToken(kTokenHex);
};

TEST_F(RelayServerTest, ClientReachesRegisteredHostByIdentifierOverLoopback) {
  const auto key = *crypto::Ed25519PrivateKey::fromSeed(std::array<std::uint8_t, 32>{42});
  Peer host(server.port()), client(server.port());

  host.send(Hello{token, key.publicKey()});
  const auto challenge = host.expect<Challenge>();
  ASSERT_TRUE(challenge);
  host.send(Registration{token, key.publicKey(), challenge->nonce,
                         *key.sign(registrationTranscript(key.publicKey(), challenge->nonce))});
  const auto registered = host.expect<Registered>();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->observed, host.address());

  client.send(Connect{token, key.publicKey()});
  const auto session = client.expect<SessionOpened>();
  const auto incoming = host.expect<Incoming>();
  ASSERT_TRUE(session && incoming);
  EXPECT_EQ(session->hostObserved, host.address());
  EXPECT_EQ(incoming->clientObserved, client.address());

  const Bytes initial(1200, 0xc3), reply(300, 0x45);
  client.send(Data{session->session, initial});
  EXPECT_EQ(host.expect<Data>(), (Data{session->session, initial}));
  host.send(Data{incoming->session, reply});
  EXPECT_EQ(client.expect<Data>(), (Data{session->session, reply}));
}

TEST_F(RelayServerTest, WrongTokenIsRefusedWithOneLogLine) {
  Peer host(server.port());
  Token wrong = token;
  wrong[31] ^= 1;
  host.send(Hello{wrong, EndpointKey{1}});
  const auto refused = host.expect<Refused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, RefusalReason::badToken);
  // The server logs under its own lock: the lines are copied out before asking it anything.
  std::vector<std::string> logged;
  {
    std::lock_guard lock(mutex);
    logged = lines;
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("bad access token"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find(kTokenHex.substr(0, 8)), std::string::npos) << logged[0];
  EXPECT_EQ(server.hostCount(), 0u);
}

TEST(RelayConfigTest, TokenFileMustBeOwnerOnlyAndHoldTokens) {
  tavrel::testing::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& text, std::filesystem::perms perms) {
    const auto path = dir / name;
    std::ofstream(path) << text;
    std::filesystem::permissions(path, perms);
    return path.string();
  };
  using std::filesystem::perms;
  const auto ownerOnly = perms::owner_read | perms::owner_write;

  const auto good = loadTokenFile(write("good", "# relay tokens\n\n" + kTokenHex + "\n", ownerOnly));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->size(), 1u);

  struct Case {
    const char* name;
    std::string text;
    perms mode;
  };
  const Case bad[] = {
      {"readable by others", kTokenHex + "\n", ownerOnly | perms::others_read},
      {"readable by group", kTokenHex + "\n", ownerOnly | perms::group_read},
      {"not a token", kTokenHex.substr(2) + "\n", ownerOnly},
      {"empty", "# nothing\n", ownerOnly},
  };
  for (const auto& c : bad) {
    const auto loaded = loadTokenFile(write(c.name, c.text, c.mode));
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().find(kTokenHex.substr(2, 16)), std::string::npos) << loaded.error();
  }
  EXPECT_FALSE(loadTokenFile((dir / "missing").string()));

  EXPECT_EQ(parseTokenList(kTokenHex + ", " + std::string(64, 'a'))->size(), 2u);
  EXPECT_FALSE(parseTokenList("secret"));
  EXPECT_FALSE(parseTokenList(""));
}

TEST(RelayConfigTest, CommandLineIsReadOrTheArgumentAtFaultIsNamed) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(parseArguments({}), RelayArguments{});
  EXPECT_TRUE(parseArguments({"--help"})->help);
  EXPECT_TRUE(parseArguments({"--port", "7843", "-h"})->help);
  const auto full = parseArguments({"--listen", "::1", "--port", "7843", "--token-file", "relay.token"});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (RelayArguments{false, "::1", 7843, "relay.token"}));

  struct Case {
    Args arguments;
    std::string named;  // what the one-line error must show
  };
  const Case bad[] = {
      {{"--verbose"}, "\"--verbose\""},
      {{"--port"}, "--port needs a value"},
      {{"--port", "70000"}, "\"70000\""},
      {{"--port", "-1"}, "\"-1\""},
      {{"--port", "78x"}, "\"78x\""},
      {{"--listen", "relay.example"}, "\"relay.example\""},
      {{"--listen", "1.2.3.4", "extra\x1b[31m"}, "\"extra?[31m\""},
  };
  for (const auto& c : bad) {
    const auto parsed = parseArguments(c.arguments);
    ASSERT_FALSE(parsed) << c.named;
    EXPECT_NE(parsed.error().find(c.named), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace tavrel::relay
