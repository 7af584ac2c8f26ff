#include "platform/p2p/quic/quic_packet_protection.h"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <optional>
#include <string>

#include "base/crypto/ipsec_mb_gcm_key.h"
#include "base/manual_scheduler.h"
#include "platform/p2p/quic/quic_connection_core.h"
#include "platform/p2p/quic/quic_endpoint.h"
#include "platform/p2p/quic/quic_header_key.h"
#include "platform/p2p/quic/quic_io_loop.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/pump.h"

namespace tavrel::quic {
namespace {

using testing::hexBytes;

// The AES-GCM test cases 4 and 16 of the published GCM test vectors: a 60-byte plaintext under a 20-byte
// header, the nonce QUIC's length.
struct GcmCase {
  const char* key;
  const char* sealed;  // ciphertext, then the tag
};
const GcmCase kGcmCases[] = {
    {"feffe9928665731c6d6a8f9467308308",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e0915bc94fbc3221a5db94fae95ae7121a47"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abc"
     "c9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};
constexpr const char* kGcmPlaintext =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba6"
    "37b39";
constexpr const char* kGcmHeader = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr const char* kGcmNonce = "cafebabefacedbaddecaf888";

TEST(QuicPacketSealTest, SealsAndOpensTheStandardVectorsInPlaceAndRefusesAnyChangedBit) {
  if (!crypto::IpsecMbGcmKey::available()) GTEST_SKIP() << "no ipsec-mb or no AES-NI here";
  const Bytes plaintext = hexBytes(kGcmPlaintext);
  const Bytes header = hexBytes(kGcmHeader);
  const Bytes nonce = hexBytes(kGcmNonce);
  for (const auto& vector : kGcmCases) {
    SCOPED_TRACE(vector.key);
    auto key = crypto::IpsecMbGcmKey::make(hexBytes(vector.key));
    ASSERT_TRUE(key);
    const Bytes expected = hexBytes(vector.sealed);

    // In place, as ngtcp2 seals: the payload is followed by room for the tag.
    Bytes packet = plaintext;
    packet.resize(plaintext.size() + 16);
    key->seal(nonce, ByteView(packet).first(plaintext.size()), {}, header, packet);
    EXPECT_EQ(packet, expected);

    Bytes opened(plaintext.size());
    ASSERT_TRUE(key->open(nonce, expected, header, opened));
    EXPECT_EQ(opened, plaintext);
    Bytes inPlace = expected;
    ASSERT_TRUE(key->open(nonce, inPlace, header, std::span(inPlace).first(plaintext.size())));
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + static_cast<std::ptrdiff_t>(plaintext.size())), plaintext);

    // A bit changed in the payload, the tag, the header or the nonce: nothing comes out.
    for (int where = 0; where < 4; ++where) {
      Bytes sealed = expected;
      Bytes otherHeader = header;
      Bytes otherNonce = nonce;
      if (where == 0) sealed[3] ^= 0x01;
      if (where == 1) sealed.back() ^= 0x80;
      if (where == 2) otherHeader[0] ^= 0x04;  // the key phase bit
      if (where == 3) otherNonce[11] ^= 0x01;  // the next packet number
      Bytes out(plaintext.size(), 0xee);
      EXPECT_FALSE(key->open(otherNonce, sealed, otherHeader, out)) << where;
      EXPECT_EQ(out, Bytes(plaintext.size(), 0)) << "a refused box leaves nothing behind";
    }
  }
  EXPECT_FALSE(crypto::IpsecMbGcmKey::make(Bytes(24, 1))) << "AES-192 is no QUIC suite";
}

TEST(QuicHeaderKeyTest, MasksAreTheAesBlockOfTheSample) {
  struct Case {
    const char* key;
    const char* sample;
    const char* block;
  };
  const Case cases[] = {
      // QUIC's own example (the client Initial), then FIPS-197's AES-128 and AES-256 blocks.
      {"9f50449e04a0e810283a1e9933adedd2", "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36be423400cdd115d9db3241"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    auto key = QuicHeaderKey::make(hexBytes(c.key));
    ASSERT_TRUE(key);
    Bytes mask(QuicHeaderKey::kSampleSize);
    // Twice: the kept context carries nothing from one packet to the next.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(key->mask(hexBytes(c.sample).data(), mask.data()));
      EXPECT_EQ(mask, hexBytes(c.block)) << c.key;
    }
  }
  EXPECT_FALSE(QuicHeaderKey::make(Bytes(8, 1)));
}

TEST(QuicPacketProtectionTest, DerivesQuicV1KeysAsTheStandardDoes) {
  // QUIC's example Initial secrets of both sides (AES-128-GCM, SHA-256).
  struct Case {
    const char* secret;
    const char* key;
    const char* iv;
    const char* headerKey;
  };
  const Case cases[] = {
      {"c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "1f369613dd76d5467730efcbe3b1a22d",
       "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
      {"3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b", "cf3a5331653c364c88f0f379b6067e37",
       "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314"},
  };
  ngtcp2_crypto_md md;
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_DIG_SHA256)));
  const ngtcp2_crypto_aead aead{reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_CIPHER_AES_128_GCM)),
                                16};
  for (const auto& c : cases) {
    auto keys = QuicPacketProtection::derive(aead, md, hexBytes(c.secret));
    ASSERT_TRUE(keys.has_value());
    ASSERT_EQ(keys->keySize, 16u);
    ASSERT_EQ(keys->ivSize, 12u);
    EXPECT_EQ(Bytes(keys->key.begin(), keys->key.begin() + 16), hexBytes(c.key));
    EXPECT_EQ(Bytes(keys->iv.begin(), keys->iv.end()), hexBytes(c.iv));
    EXPECT_EQ(Bytes(keys->headerKey.begin(), keys->headerKey.begin() + 16), hexBytes(c.headerKey));
  }
}

// Real connections on loopback where either side, or both, key their 1-RTT packets here and the
// other through GnuTLS: bytes cross both ways before and after key updates asked by each side.
class QuicCachedKeysTest : public ::testing::TestWithParam<std::pair<bool, bool>> {
 protected:
  template <class T>
  T get(FirstAnswer<T> answer) {
    return testing::pumpAnswer(scheduler_, std::move(answer));
  }

  std::shared_ptr<QuicEndpoint> endpoint(std::uint8_t fill, bool cachedKeys) {
    QuicLimits limits;
    limits.cachedPacketKeys = cachedKeys;
    auto made = QuicEndpoint::bind({Bytes(32, fill), {"quolm.tavrel/1"}, "127.0.0.1", 0, limits});
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  // A client endpoint dialled a host endpoint, each keyed as the test's parameter says.
  struct Connected {
    std::shared_ptr<QuicEndpoint> host;
    std::shared_ptr<QuicEndpoint> client;
    QuicConnection toHost;    // the client's end
    QuicConnection toClient;  // the host's end
  };
  std::optional<Connected> connect() {
    const auto [clientCached, hostCached] = GetParam();
    auto host = endpoint(1, hostCached);
    auto client = endpoint(2, clientCached);
    auto accepted = host->acceptNext();
    auto dialled = get(client->dial("127.0.0.1", host->port(), host->identifier()));
    auto answered = get(std::move(accepted));
    EXPECT_TRUE(dialled.has_value()) << (dialled ? "" : dialled.error().message);
    EXPECT_TRUE(answered.has_value());
    if (!dialled || !answered) return std::nullopt;
    return Connected{host, client, *dialled, *answered};
  }

  bool keysCached(const QuicConnection& connection) {
    FirstAnswer<bool> answer(false);
    connection.core()->loop()->post(
        [core = connection.core(), done = answer.producer()]() mutable { done.settle(core->packetKeysCached()); });
    return get(std::move(answer));
  }

  bool updateKeys(const QuicConnection& connection) {
    FirstAnswer<bool> answer(false);
    connection.core()->loop()->post(
        [core = connection.core(), done = answer.producer()]() mutable { done.settle(core->updateKeys()); });
    return get(std::move(answer));
  }

  // QUIC refuses an update until the peer confirmed the last one; waits for it to allow one.
  bool updateKeysOnceAllowed(const QuicConnection& connection) {
    return testing::waitUntil([&] { return updateKeys(connection); });
  }

  // `size` bytes on a new stream from `from`, read whole at `to`.
  void carry(QuicConnection& from, QuicConnection& to, std::size_t size, std::uint8_t seed) {
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 31 + seed);
    auto stream = get(from.openUni());
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(get(stream->writeAll(ByteBuffer(Bytes(body)))).has_value());
    ASSERT_TRUE(stream->finish().has_value());
    auto arriving = get(to.acceptUni());
    ASSERT_TRUE(arriving.has_value());
    auto read = get(arriving->readToEnd(size + 1));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(Bytes(read->begin(), read->end()), body);
  }

  ManualScheduler scheduler_;
};

TEST_P(QuicCachedKeysTest, BytesCrossBothWaysThroughKeyUpdatesAskedByEitherSide) {
  const auto [clientCached, hostCached] = GetParam();
  auto pair = connect();
  ASSERT_TRUE(pair);
  QuicConnection& toHost = pair->toHost;
  QuicConnection& toClient = pair->toClient;

  EXPECT_EQ(keysCached(toHost), clientCached && crypto::IpsecMbGcmKey::available());
  EXPECT_EQ(keysCached(toClient), hostCached && crypto::IpsecMbGcmKey::available());

  carry(toHost, toClient, 400'000, 1);
  carry(toClient, toHost, 400'000, 2);
  ASSERT_TRUE(updateKeysOnceAllowed(toHost));
  carry(toHost, toClient, 400'000, 3);
  carry(toClient, toHost, 400'000, 4);
  ASSERT_TRUE(updateKeysOnceAllowed(toClient));
  carry(toClient, toHost, 400'000, 5);
  carry(toHost, toClient, 400'000, 6);
  EXPECT_FALSE(toHost.core()->isClosed());
  EXPECT_FALSE(toClient.core()->isClosed());
}

// The second update the host asks for comes after the connection went quiet: QUIC allows it
// only a while after the first was confirmed, and the next keys must be ready by then although
// nothing was read or written since.
TEST_P(QuicCachedKeysTest, AQuietConnectionUpdatesItsKeysAgainWhenAsked) {
  auto pair = connect();
  ASSERT_TRUE(pair);
  QuicConnection& toHost = pair->toHost;
  QuicConnection& toClient = pair->toClient;

  for (std::uint8_t round = 0; round < 2; ++round) {
    ASSERT_TRUE(updateKeysOnceAllowed(toClient)) << "update " << int(round);
    carry(toClient, toHost, 1000, round);
    carry(toHost, toClient, 1000, round);
  }
  EXPECT_FALSE(toHost.core()->isClosed());
  EXPECT_FALSE(toClient.core()->isClosed());
}

INSTANTIATE_TEST_SUITE_P(EitherSide, QuicCachedKeysTest,
                         ::testing::Values(std::pair{true, true}, std::pair{true, false}, std::pair{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.first ? "CachedClient" : "GnuTLSClient") +
                                  (info.param.second ? "CachedHost" : "GnuTLSHost");
                         });

}  // namespace
}  // namespace tavrel::quic
