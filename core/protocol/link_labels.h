#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tavrel {

// Every fixed byte string that the link cryptography signs, hashes or derives keys under.
// Both ends of a link must hold exactly these bytes, so they live here and nowhere else; the
// tests pin each one and the outputs derived from them. Changing any of them breaks every
// peer that has not changed it too.
//
// Each label has the form prefix, slash, name, slash, version, and each has the length that
// the message layouts built on it assume (the sizes checked at the end of this file).
struct LinkLabels {
  // LAN session: key schedule, transcript and the three signed strings of the handshake.
  static constexpr std::string_view lanSessionSalt = "tavrel/lan-session-key-salt/v1";
  static constexpr std::string_view lanFileLaneSalt = "tavrel/lan-file-lane-secret-salt/v1";
  static constexpr std::string_view lanTranscript = "tavrel/lan-key-transcript/v1";
  static constexpr std::string_view lanHello = "tavrel/lan-hello-signed/v1";
  static constexpr std::string_view lanEphemeral = "tavrel/lan-eph-signed/v1";
  static constexpr std::string_view lanAccept = "tavrel/lan-accept-signed/v1";
  // What a trusted device signs over the host's hello nonce.
  static constexpr std::string_view lanTrust = "tavrel/lan-trust-device/v1";

  // File lane: HKDF info of the lane keys, and the plaintexts sealed by hello and accept.
  static constexpr std::string_view fileLaneKey = "tavrel/file-lane-key-expand/v1";
  static constexpr std::string_view fileLaneHello = "tavrel/file-lane-hello-token-seal/v1";
  static constexpr std::string_view fileLaneAccept = "tavrel/file-lane-accept-token-seal/v1";
  // The first four bytes of a lane hello, in the clear.
  static constexpr std::string_view fileLaneMagic = "TFL1";

  // Nearby pairing: HKDF salt of the short code, its transcript, and the challenge signature.
  static constexpr std::string_view pairingCodeSalt = "tavrel/pairing-short-code-hkdf-salt/v1";
  static constexpr std::string_view pairingTranscript = "tavrel/pairing-transcript/v1";
  static constexpr std::string_view pairingChallenge = "tavrel/pairing-challenge-signed/v1";

  // Machine fingerprint: hashed with its terminating zero byte, 22 bytes in all.
  static constexpr std::string_view machineFingerprint{"tavrel/fingerprint/v1\0", 22};

  static constexpr std::array<std::string_view, 15> all = {
      lanSessionSalt, lanFileLaneSalt, lanTranscript,   lanHello,       lanEphemeral,
      lanAccept,      lanTrust,        fileLaneKey,     fileLaneHello,  fileLaneAccept,
      fileLaneMagic,  pairingCodeSalt, pairingTranscript, pairingChallenge, machineFingerprint,
  };

  LinkLabels() = delete;
};

namespace link_labels_detail {

constexpr bool allDistinct() {
  for (std::size_t i = 0; i < LinkLabels::all.size(); ++i) {
    for (std::size_t j = i + 1; j < LinkLabels::all.size(); ++j) {
      if (LinkLabels::all[i] == LinkLabels::all[j]) return false;
    }
  }
  return true;
}

// A sealed blob adds a 12-byte nonce and a 16-byte tag to its plaintext.
constexpr std::size_t kSealOverhead = 12 + 16;

}  // namespace link_labels_detail

static_assert(link_labels_detail::allDistinct(), "two link labels are the same text");

static_assert(LinkLabels::lanSessionSalt.size() == 30);
static_assert(LinkLabels::lanFileLaneSalt.size() == 35);
static_assert(LinkLabels::lanTranscript.size() == 28);
static_assert(LinkLabels::lanHello.size() == 26);
static_assert(LinkLabels::lanEphemeral.size() == 24);
static_assert(LinkLabels::lanAccept.size() == 27);
static_assert(LinkLabels::lanTrust.size() == 26);
static_assert(LinkLabels::fileLaneKey.size() == 30);
static_assert(LinkLabels::fileLaneHello.size() == 36);
static_assert(LinkLabels::fileLaneAccept.size() == 37);
static_assert(LinkLabels::fileLaneMagic.size() == 4);
static_assert(LinkLabels::pairingCodeSalt.size() == 38);
static_assert(LinkLabels::pairingTranscript.size() == 28);
static_assert(LinkLabels::pairingChallenge.size() == 34);
static_assert(LinkLabels::machineFingerprint.size() == 22 && LinkLabels::machineFingerprint.back() == '\0');

// The sizes that peers check: the trust message over a 32-byte nonce, the lane hello (magic,
// 16-byte token, sealed label and token) and the lane accept (sealed label and token).
static_assert(LinkLabels::lanTrust.size() + 32 == 58);
static_assert(LinkLabels::fileLaneMagic.size() + 16 + link_labels_detail::kSealOverhead +
                  LinkLabels::fileLaneHello.size() + 16 ==
              100);
static_assert(link_labels_detail::kSealOverhead + LinkLabels::fileLaneAccept.size() + 16 == 81);

}  // namespace tavrel
