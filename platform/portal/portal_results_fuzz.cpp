// The results of a desktop portal's Response signal as a hostile or broken portal could send
// them: the bytes script a D-Bus value (types, strings, numbers, nesting) that is built into a
// real message with the bus library and read back as the session reads it. Reading never fails
// hard, and every stream it keeps has a size and a key.

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/portal/portal_results.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};

// The names the session looks for, and a few it passes over.
const char* const kWords[] = {"session_handle", "restore_token", "devices", "streams", "position",
                              "size", "id", "source_type", "", "#0"};
// What a variant may hold: the types the session expects, near misses and others.
const char* const kVariantTypes[] = {"s", "o", "u", "i", "b", "d", "x", "(ii)", "(iii)", "(dd)", "(i)", "a{sv}",
                                     "a(ua{sv})", "a(u)", "a(ua{sv}u)", "a(sa{sv})", "as", "ai", "v", "a{ss}"};

std::string stringOf(Input& in) {
  const std::uint8_t pick = in.next();
  if (pick < 0xc0) return kWords[pick % std::size(kWords)];
  std::string text;
  for (std::size_t n = in.next() % 24; n > 0 && !in.done(); --n) {
    const char c = static_cast<char>(in.next() & 0x7f);
    text.push_back(c == 0 ? 'x' : c);
  }
  return text;
}

// The end of the one complete type that begins at `at`.
std::size_t endOfType(const std::string& signature, std::size_t at) {
  const char first = signature[at];
  if (first == 'a') return endOfType(signature, at + 1);
  if (first != '(' && first != '{') return at + 1;
  const char close = first == '(' ? ')' : '}';
  std::size_t i = at + 1;
  while (signature[i] != close) i = endOfType(signature, i);
  return i + 1;
}

// Appends one value of the complete type `type`; false once the library refused something.
bool append(sd_bus_message* m, const std::string& type, Input& in, int depth) {
  const char kind = type[0];
  switch (kind) {
    case 'y': {
      const std::uint8_t v = in.next();
      return sd_bus_message_append_basic(m, kind, &v) >= 0;
    }
    case 'b': {
      const int v = in.next() & 1;
      return sd_bus_message_append_basic(m, kind, &v) >= 0;
    }
    case 'u':
    case 'i': {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = (v << 8) | in.next();
      return sd_bus_message_append_basic(m, kind, &v) >= 0;
    }
    case 'x': {
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | in.next();
      return sd_bus_message_append_basic(m, kind, &v) >= 0;
    }
    case 'd': {
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = (bits << 8) | in.next();
      double v = 0;
      std::memcpy(&v, &bits, sizeof v);
      return sd_bus_message_append_basic(m, kind, &v) >= 0;
    }
    case 's': {
      const std::string v = stringOf(in);
      return sd_bus_message_append_basic(m, kind, v.c_str()) >= 0;
    }
    case 'o': {
      const std::string v = "/org/portal/" + std::to_string(in.next());
      return sd_bus_message_append_basic(m, kind, v.c_str()) >= 0;
    }
    case 'v': {
      // Deep nesting ends in a plain number.
      const std::string inner = depth > 6 ? "u" : kVariantTypes[in.next() % std::size(kVariantTypes)];
      return sd_bus_message_open_container(m, 'v', inner.c_str()) >= 0 && append(m, inner, in, depth + 1) &&
             sd_bus_message_close_container(m) >= 0;
    }
    case 'a': {
      const std::string element = type.substr(1, endOfType(type, 1) - 1);
      if (sd_bus_message_open_container(m, 'a', element.c_str()) < 0) return false;
      for (std::size_t n = depth > 6 ? 0 : in.next() % 5; n > 0 && !in.done(); --n) {
        if (!append(m, element, in, depth + 1)) return false;
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    case '(':
    case '{': {
      const std::string contents = type.substr(1, type.size() - 2);
      if (sd_bus_message_open_container(m, kind == '(' ? 'r' : 'e', contents.c_str()) < 0) return false;
      for (std::size_t i = 0; i < contents.size();) {
        const std::size_t end = endOfType(contents, i);
        if (!append(m, contents.substr(i, end - i), in, depth + 1)) return false;
        i = end;
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    default:
      return false;
  }
}

// An unconnected bus: the library makes messages only for a bus that has been started, and
// this one never gets further than its first words to a peer that does not answer.
sd_bus* bus() {
  static sd_bus* const instance = [] {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    sd_bus* made = nullptr;
    check(sd_bus_new(&made) >= 0);
    check(sd_bus_set_fd(made, fds[0], fds[0]) >= 0);
    check(sd_bus_start(made) >= 0);
    return made;
  }();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  Input in{data, size};
  sd_bus_message* m = nullptr;
  check(sd_bus_message_new_signal(bus(), &m, "/org/portal/request", "org.portal.Request", "Response") >= 0);
  // Mostly the dictionary the portal sends; now and then another type where it should be.
  const std::string root = in.next() < 0xf0 ? "a{sv}" : kVariantTypes[in.next() % std::size(kVariantTypes)];
  if (append(m, root, in, 0) && sd_bus_message_seal(m, 1, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0) {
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
