#include "core/protocol/pairing_sas.h"

#include <gtest/gtest.h>

#include "core/protocol/lan_session_crypto.h"

namespace tavrel {
namespace {

TEST(PairingSAS, CodesAreSixDigitsOfTheBigEndianValueSplitThreeAndThree) {
  struct Case {
    std::array<std::uint8_t, 4> bytes;
    std::string_view code;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, "000 000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967 295"},  // 4294967295 mod 1,000,000
      {{0x00, 0x0F, 0x42, 0x40}, "000 000"},  // 1,000,000
      {{0x00, 0x0F, 0x42, 0x41}, "000 001"},
      {{0x41, 0x42, 0x0F, 0x00}, "848 256"},  // the same bytes little-endian would give 000 001
      {{0x00, 0x01, 0xE2, 0x3F}, "123 455"},
  };
  for (const auto& c : cases) EXPECT_EQ(PairingSAS::codeFromDerivedBytes(c.bytes), c.code);
  EXPECT_EQ(PairingSAS::formatCode(999'999), "999 999");
  EXPECT_EQ(PairingSAS::formatCode(42), "000 042");
}

TEST(PairingSAS, BothSidesShowTheSameCodeOnlyOverTheSameTranscript) {
  const auto mac = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto phone = *LANSessionCrypto::generateEphemeralPrivateKey();
  const Bytes nonce(32, 0x5C);
  const auto macPublic = mac.publicKey();
  const auto phonePublic = phone.publicKey();
  const std::string macID(64, 'a'), phoneID(64, 'b');
  const Bytes transcript = PairingSAS::pairingTranscript(nonce, macID, phoneID, phonePublic, macPublic);

  const auto onMac = PairingSAS::derive(mac, phonePublic, transcript);
  const auto onPhone = PairingSAS::derive(phone, macPublic, transcript);
  ASSERT_TRUE(onMac && onPhone);
  EXPECT_EQ(*onMac, *onPhone);
  ASSERT_EQ(onMac->size(), 7u);
  EXPECT_EQ((*onMac)[3], ' ');

  // One character of an identifier changes the HKDF input; over a few variations the codes
  // cannot all agree by chance.
  int differing = 0;
  for (char c : std::string_view("cdef")) {
    std::string otherPhoneID = phoneID;
    otherPhoneID[0] = c;
    const Bytes other = PairingSAS::pairingTranscript(nonce, macID, otherPhoneID, phonePublic, macPublic);
    differing += *PairingSAS::derive(phone, macPublic, other) != *onMac;
  }
  EXPECT_GE(differing, 3);
}

TEST(PairingSAS, LayoutsOfTheSignedBytesAndTheTranscript) {
  const Bytes nonce{1, 2};
  const Bytes macEph{9};
  const Bytes signedBytes = PairingSAS::pairingSignPayload(nonce, "mac", macEph);
  EXPECT_EQ(std::string(signedBytes.begin(), signedBytes.begin() + 34), "tavrel/pairing-challenge-signed/v1");
  EXPECT_EQ(Bytes(signedBytes.begin() + 34, signedBytes.end()), (Bytes{1, 2, 'm', 'a', 'c', 9}));

  const Bytes transcript = PairingSAS::pairingTranscript(nonce, "mac", "ph", Bytes{7}, macEph);
  EXPECT_EQ(std::string(transcript.begin(), transcript.begin() + 28), "tavrel/pairing-transcript/v1");
  EXPECT_EQ(Bytes(transcript.begin() + 28, transcript.end()), (Bytes{1, 2, 'm', 'a', 'c', 0, 'p', 'h', 0, 7, 9}));
  // The LAN session's transcript has the same layout under its own label.
  const Bytes lan = LANSessionCrypto::sessionTranscript(nonce, "mac", "ph", Bytes{7}, macEph);
  EXPECT_EQ(Bytes(lan.begin() + 28, lan.end()), Bytes(transcript.begin() + 28, transcript.end()));
  EXPECT_NE(Bytes(lan.begin(), lan.begin() + 28), Bytes(transcript.begin(), transcript.begin() + 28));
}

TEST(PairingSAS, RemoteKeysOfTheWrongLengthAreRefused) {
  const auto key = *LANSessionCrypto::generateEphemeralPrivateKey();
  for (std::size_t length : {31u, 33u}) {
    const auto code = PairingSAS::derive(key, Bytes(length, 3), Bytes{});
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), PairingSAS::DeriveError{PairingSAS::PairingSASError::badEphemeralKey});
    EXPECT_EQ(code.error().description(), "Invalid X25519 key");
  }
}

}  // namespace
}  // namespace tavrel
