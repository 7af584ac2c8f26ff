// The results of a desktop portal's Response signal as a hostile or broken portal could send
// them: the bytes script a D-Bus value (types, strings, numbers, nesting) that is built into a
// real message with the bus library and read back as the session reads it. Reading never fails
// hard, and every stream it keeps has a size and a key.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dbus/bus_value_script.h"
#include "platform/portal/portal_results.h"

namespace {

using namespace tavrel::bus_value_script;

// The names the session looks for, and a few it passes over.
const char* const kWords[] = {"session_handle", "restore_token", "devices", "streams", "position",
                              "size", "id", "source_type", "", "#0"};
// What a variant may hold: the types the session expects, near misses and others.
const char* const kVariantTypes[] = {"s", "o", "u", "i", "b", "d", "x", "(ii)", "(iii)", "(dd)", "(i)", "a{sv}",
                                     "a(ua{sv})", "a(u)", "a(ua{sv}u)", "a(sa{sv})", "as", "ai", "v", "a{ss}"};
const Vocabulary kVocabulary{kWords, kVariantTypes};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  Input in{data, size};
  sd_bus_message* m = nullptr;
  check(sd_bus_message_new_signal(bus(), &m, "/org/portal/request", "org.portal.Request", "Response") >= 0);
  // Mostly the dictionary the portal sends; now and then another type where it should be.
  const std::string root = in.next() < 0xf0 ? "a{sv}" : kVariantTypes[in.next() % std::size(kVariantTypes)];
  if (append(m, root, in, kVocabulary) && sd_bus_message_seal(m, 1, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0) {
    const PortalResults results = PortalResults::read(m);
    for (std::size_t i = 0; i < results.streams.size(); ++i) {
      const PortalResults::Stream& stream = results.streams[i];
      check(stream.frame.width > 0 && stream.frame.height > 0);
      check(!stream.key.empty());
    }
  }
  sd_bus_message_unref(m);
  return 0;
}
