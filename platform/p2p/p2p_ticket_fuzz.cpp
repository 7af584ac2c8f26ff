// Arbitrary text as a connection ticket: it must be refused with invalidArgument, or name an
// address that makes a ticket again, one that reads back to the same address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/p2p/p2p.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // As typed, and with the prefix given, so the body's parser is reached at every length.
  for (const std::string& candidate : {std::string(text), std::string(P2PTicket::prefix) + std::string(text)}) {
    const auto parsed = P2PTicket::parse(candidate);
    if (!parsed) {
      if (parsed.error().kind != P2PErrorKind::invalidArgument) std::abort();
      continue;
    }
    if (parsed->directAddresses.size() > P2PTicket::maxAddresses) std::abort();
    const auto made = P2PTicket::make(*parsed);
    if (!made) std::abort();
    const auto again = P2PTicket::parse(*made);
    if (!again || *again != *parsed) std::abort();
  }
  return 0;
}
