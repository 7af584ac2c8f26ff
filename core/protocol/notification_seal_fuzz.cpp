// Notification seal and unseal on hostile input. The first byte picks a road:
// - the rest as a sealed box (its ciphertext text) under a fixed key: unseal refuses it or
//   gives a payload that seals and unseals back to itself;
// - the rest as the payload's JSON: read strictly, and a payload read writes the same JSON
//   back; sealed under the key it opens to itself and under no other key;
// - the rest as the payload's fields, sealed: refused as too large exactly when its JSON is
//   over the limit, else it opens to itself, and any one byte changed in the box makes it
//   open to nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "core/protocol/notification_seal.h"

using namespace tavrel;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const NotificationSeal::Key& fixedKey(std::uint8_t which) {
  static const auto a = *NotificationSeal::key(Bytes(32, 0x11));
  static const auto b = *NotificationSeal::key(Bytes(32, 0x22));
  return which ? b : a;
}

void roundTrips(const NotificationSeal::Payload& payload) {
  const auto sealed = NotificationSeal::seal(payload, fixedKey(0));
  if (!sealed) {
    check(sealed.error().kind == NotificationSeal::SealError::Kind::tooLarge);
    check(NotificationSeal::payloadJSON(payload).size() > NotificationSeal::maxPlaintextBytes);
    return;
  }
  const auto opened = NotificationSeal::unseal(*sealed, fixedKey(0));
  check(opened.has_value());
  // The time goes through JSON as a number: compared by what it writes.
  check(NotificationSeal::payloadJSON(*opened) == NotificationSeal::payloadJSON(payload));
  check(!NotificationSeal::unseal(*sealed, fixedKey(1)));
  const std::map<std::string, NotificationSeal::Key> keys = {{"a", fixedKey(1)}, {"b", fixedKey(0)}};
  const auto any = NotificationSeal::openAny(*sealed, keys);
  check(any && any->first == "b");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto opened = NotificationSeal::unseal({rest, ""}, fixedKey(0));
      if (opened) roundTrips(*opened);
      break;
    }
    case 1: {
      const auto payload = NotificationSeal::payloadFromJSON(rest);
      if (!payload) break;
      const auto again = NotificationSeal::payloadFromJSON(NotificationSeal::payloadJSON(*payload));
      check(again.has_value());
      check(NotificationSeal::payloadJSON(*again) == NotificationSeal::payloadJSON(*payload));
      roundTrips(*payload);
      break;
    }
    default: {
      NotificationSeal::Payload payload;
      std::string* fields[] = {&payload.app, &payload.bundleID, &payload.title, &payload.subtitle, &payload.body};
      std::size_t field = 0;
      for (char c : rest) {
        if (c == '\x1f' && field < 4) {
          ++field;
        } else {
          fields[field]->push_back(c);
        }
      }
      payload.at = static_cast<double>(size) * 1000.25;
      roundTrips(payload);
      const auto sealed = NotificationSeal::seal(payload, fixedKey(0));
      if (sealed && !sealed->ciphertext.empty()) {
        NotificationSeal::Sealed changed = *sealed;
        const std::size_t at = static_cast<std::size_t>(data[0]) % changed.ciphertext.size();
        changed.ciphertext[at] = changed.ciphertext[at] == 'A' ? 'B' : 'A';
        // A changed character may only be padding the Base64 reader ignores; otherwise no box.
        const auto opened = NotificationSeal::unseal(changed, fixedKey(0));
        check(!opened || NotificationSeal::payloadJSON(*opened) == NotificationSeal::payloadJSON(payload));
      }
      break;
    }
  }
  return 0;
}
