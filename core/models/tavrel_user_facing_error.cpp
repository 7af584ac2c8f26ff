#include "core/models/tavrel_user_facing_error.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>


namespace tavrel {
namespace {

bool isWhitespaceOrNewline(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string_view trimmed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isWhitespaceOrNewline(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !isWhitespaceOrNewline(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Full Unicode lower-casing, as people's text needs (a Kelvin sign matches "k").
std::string lowercased(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Whether `text` holds one of `alternatives`, which are separated by "|".
bool containsAnyOf(std::string_view text, std::string_view alternatives) {
  while (!alternatives.empty()) {
    const auto bar = alternatives.find('|');
    if (text.find(alternatives.substr(0, bar)) != std::string_view::npos) return true;
    if (bar == std::string_view::npos) break;
    alternatives.remove_prefix(bar + 1);
  }
  return false;
}

bool looksLikeRawError(std::string_view lower) {
  return containsAnyOf(lower, "nwerror|posix|error | (|failed:|exception|domain=|code=");
}

constexpr std::string_view kSomethingWentWrong = "Something went wrong. Try connecting again.";
constexpr std::string_view kDidNotAnswerInTime =
    "The computer didn\u2019t answer in time. Check that it\u2019s on this Wi\u2011Fi, or connect remotely.";
constexpr std::string_view kCouldNotConnect =
    "Couldn\u2019t connect to your computer. Check that Tavrel is running on it, then try again.";

std::string peerToPeerMessage(std::string_view lower, std::optional<std::string_view> macName) {
  if (containsAnyOf(lower, "alpn")) return "Connection failed \u2014 update Tavrel on the computer and on this device.";
  if (containsAnyOf(lower, "p2pendpointid")) {
    return "This version of Tavrel is too old \u2014 update it on this device.";
  }
  if (containsAnyOf(lower, "p2p identity")) return "Couldn\u2019t prepare this device\u2019s identity. Try again.";

  std::optional<std::string> name;
  if (macName) {
    const std::string_view candidate = trimmed(*macName);
    if (!candidate.empty() && !looksLikeRawError(lowercased(candidate))) name = std::string(candidate);
  }
  if (containsAnyOf(lower, "p2p connect")) {
    if (containsAnyOf(lower, "network is unreachable|no route to host|network is down")) {
      return "No network connection. Check Wi\u2011Fi or cellular, then try again.";
    }
    if (containsAnyOf(lower, "timed out|timeout|etimedout|error 60")) {
      return name.value_or("Your computer") +
             " didn\u2019t answer. It may be asleep, and Remote can\u2019t wake it. On the computer, open "
             "Tavrel\u2019s menu from its icon in the top bar and turn on Keep Active.";
    }
  }
  return "Couldn\u2019t reach " + name.value_or("your computer") +
         ". Check that Tavrel is running on it, then try again.";
}

struct Row {
  std::string_view pieces;
  std::string_view answer;
};

// Rows 3 to 35 that are plain "contains any of" tests, in order; rows 8, 11 and 12 are
// tested where they stand in `message`.
const Row kRowsBeforeTimedOut[] = {
    {"error 54|connection reset|econnreset",
     "The computer closed the connection. Check that Tavrel is still running on your computer, then try again."},
    {"error 57|socket is not connected|enotconn",
     "Lost the network link to the computer. Check Wi\u2011Fi, then try again."},
    {"error 61|connection refused|econnrefused",
     "The computer didn\u2019t accept the connection. Quit Tavrel on your computer and open it again."},
    {"error 51|network is unreachable|no route to host|network is down",
     "No network path to the computer. Join the same Wi\u2011Fi, or connect remotely."},
    {"error 60|etimedout", kDidNotAnswerInTime},
};

const Row kRowsAfterTimedOut[] = {
    {"dns|name resolution|nodename nor servname",
     "Couldn\u2019t find the computer on the network. Try again, or connect remotely."},
    {"cancelled|canceled", "Connection cancelled."},
    {"heartbeat", "Lost contact with the computer. Check the network, then reconnect."},
};

const Row kRowsAfterApproval[] = {
    {"stream stopped by mac", "The computer stopped the session."},
    {"connection closed|control stream ended|stream ended", "Disconnected from the computer."},
    {"tcp receive|connection failed|send failed|browse failed",
     "Couldn\u2019t stay connected to the computer. Check Wi\u2011Fi, then try again."},
    {"update tavrelmac", "Update Tavrel on your computer, then try again."},
    {"update tavrelios|missing lan ephemeral|missing lan trust", "Update Tavrel on this device, then try again."},
    {"lan seal|lan decrypt|open failed|ecdh", "Couldn\u2019t make a secure Wi\u2011Fi connection. Try again."},
    {"lan handshake|local encryption handshake|handshake incomplete",
     "The secure Wi\u2011Fi connection took too long. Try again."},
    {"identity mismatch",
     "Another device on this Wi\u2011Fi answered for your computer, so Tavrel didn\u2019t connect. Try again."},
    {"identity proof|trust proof|ephemeral proof|session accept proof",
     "Couldn\u2019t verify this computer. Add it again: on the computer, choose Add a Device."},
    {"could not sign lan", "Couldn\u2019t start a secure Wi\u2011Fi connection. Try again."},
    {"untrusted local|enroll secret", "Add this device from Tavrel on your computer first."},
    {"grant screen recording",
     "On the computer, open Tavrel\u2019s Add a Device window and finish the steps it shows."},
    {"screen recording refused",
     "The computer refused to share its screen. Follow the Screen step in Tavrel\u2019s Add a Device window there, "
     "then quit and reopen Tavrel."},
    {"screen recording|declined tcc",
     "Screen sharing is blocked on the computer. Follow the Screen step in Tavrel\u2019s Add a Device window "
     "there, then quit and reopen Tavrel."},
    {"same phone already|duplicate session", "This device is already connected. Disconnect the other session first."},
    {"protocol error", "Something went wrong in the Tavrel link. Update both apps and try again."},
    {"finishing local encryption", "Finishing the secure Wi\u2011Fi connection\u2026"},
};

const Row kRowsAfterEncryptedLocal[] = {
    {"both local and remote are down", "Offline \u2014 check the network, then quit and reopen Tavrel."},
    {"all viewers in background", "Every connected device is in the background \u2014 sharing paused."},
    {"remote identity regenerated", "This computer\u2019s identity was reset \u2014 add your devices again."},
    {"advertising local", "Ready on Wi\u2011Fi and from anywhere\u2026"},
    {"waiting for iphone|waiting for tavrelios", "Waiting for a device to connect\u2026"},
};

template <std::size_t N>
std::optional<std::string_view> firstMatch(std::string_view lower, const Row (&rows)[N]) {
  for (const auto& row : rows) {
    if (containsAnyOf(lower, row.pieces)) return row.answer;
  }
  return std::nullopt;
}

}  // namespace

std::string TavrelUserFacingError::message(std::string_view text, std::optional<std::string_view> macName) {
  const std::string_view trimmedText = trimmed(text);
  if (trimmedText.empty()) return std::string(kSomethingWentWrong);
  const std::string lower = lowercased(trimmedText);

  if (containsAnyOf(lower, "alpn|p2p connect|p2p bind|p2p identity|p2pendpointid")) {
    return peerToPeerMessage(lower, macName);
  }
  if (auto answer = firstMatch(lower, kRowsBeforeTimedOut)) return std::string(*answer);
  if (containsAnyOf(lower, "timed out") && !containsAnyOf(lower, "approval|allow|heartbeat|handshake")) {
    return std::string(kDidNotAnswerInTime);
  }
  if (auto answer = firstMatch(lower, kRowsAfterTimedOut)) return std::string(*answer);
  if (containsAnyOf(lower, "approval") && containsAnyOf(lower, "timed out")) {
    return "Connecting took too long. Keep Tavrel open on your computer, then try again.";
  }
  if (auto answer = firstMatch(lower, kRowsAfterApproval)) return std::string(*answer);
  if (containsAnyOf(lower, "encrypted local") && containsAnyOf(lower, "streaming")) {
    return "Connected over encrypted Wi\u2011Fi.";
  }
  if (auto answer = firstMatch(lower, kRowsAfterEncryptedLocal)) return std::string(*answer);

  if (looksLikeRawError(lower)) return std::string(kCouldNotConnect);
  return std::string(trimmedText);
}

}  // namespace tavrel
