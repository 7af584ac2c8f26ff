// Replies from applications on the accessibility bus as a hostile or broken application could
// send them: the bytes script a D-Bus value of the shape each call expects, a near miss or
// another type, built into a real message and read by every reader. Reading never fails hard,
// the lists stay within their bounds and the null object never comes back as a reference.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/accessibility/linux/atspi_replies.h"
#include "platform/dbus/bus_value_script.h"

namespace {

using namespace tavrel::bus_value_script;

// Connection names and texts an application may give.
const char* const kWords[] = {":1.42", "org.a11y.atspi.Registry", "org.a11y.atspi.Text", "<Control>s", "", "x"};
// The shapes the readers expect, as replies and inside variants, near misses and others.
const char* const kTypes[] = {"(so)", "a(so)",  "au",   "as",     "a(sss)", "s",    "(iiii)", "i",    "u",    "b",
                              "o",    "(ss)",   "a(s)", "a(ssu)", "(iii)",  "ay",   "a{sv}",  "v",    "(sov)", "x"};
const Vocabulary kVocabulary{kWords, kTypes};

void checkRef(const std::optional<tavrel::AtspiRef>& ref) {
  if (!ref) return;
  check(!ref->bus.empty() && !ref->path.empty() && ref->path != "/org/a11y/atspi/null");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  Input in{data, size};
  sd_bus_message* m = nullptr;
  check(sd_bus_message_new_signal(bus(), &m, "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
                                  "Reply") >= 0);
  // One or two values at the top, as a reply may carry more than asked for.
  bool built = true;
  for (std::size_t values = 1 + in.next() % 2; values > 0 && built; --values) {
    const std::string type = in.next() < 0x20 ? "v" : kTypes[in.next() % std::size(kTypes)];
    built = append(m, type, in, kVocabulary);
  }
  if (built && sd_bus_message_seal(m, 1, 0) >= 0) {
    const auto fresh = [&] { check(sd_bus_message_rewind(m, 1) >= 0); };
    fresh();
    std::optional<AtspiRef> ref;
    AtspiReplies::readRef(m, ref);
    checkRef(ref);
    fresh();
    ref.reset();
    AtspiReplies::readVariantRef(m, ref);
    checkRef(ref);
    fresh();
    std::vector<AtspiRef> refs;
    AtspiReplies::readRefs(m, refs);
    check(refs.size() <= AtspiReplies::kMaxChildren);
    for (const auto& each : refs) checkRef(each);
    fresh();
    std::uint64_t mask = 0;
    AtspiReplies::readStates(m, mask);
    fresh();
    std::vector<std::string> strings;
    AtspiReplies::readStrings(m, strings);
    check(strings.size() <= AtspiReplies::kMaxInterfaces);
    fresh();
    std::vector<AtspiAction> actions;
    AtspiReplies::readActions(m, actions);
    check(actions.size() <= AtspiReplies::kMaxActions);
    fresh();
    std::string text;
    AtspiReplies::readString(m, text);
    fresh();
    AtspiReplies::readVariantString(m, text);
    fresh();
    std::int32_t value = 0;
    AtspiReplies::readVariantInt(m, value);
    fresh();
    std::array<std::int32_t, 4> box{};
    AtspiReplies::readExtents(m, box);
  }
  sd_bus_message_unref(m);
  return 0;
}
