#pragma once

// For fuzz targets of what the host reads from other programs over D-Bus: bytes that script a
// value (types, strings, numbers, nesting), built into a real message with the bus library so
// that the reader under test sees what a hostile or broken peer could send. Header-only: only
// the fuzz targets include it.

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

namespace tavrel::bus_value_script {

inline void check(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};

// What the script draws strings from (the names the reader looks for, and a few it passes
// over) and what a variant may hold (the types the reader expects, near misses and others).
struct Vocabulary {
  std::span<const char* const> words;
  std::span<const char* const> variantTypes;
};

inline std::string stringOf(Input& in, const Vocabulary& vocabulary) {
  const std::uint8_t pick = in.next();
  if (pick < 0xc0) return vocabulary.words[pick % vocabulary.words.size()];
  std::string text;
  for (std::size_t n = in.next() % 24; n > 0 && !in.done(); --n) {
    const char c = static_cast<char>(in.next() & 0x7f);
    text.push_back(c == 0 ? 'x' : c);
  }
  return text;
}

// The end of the one complete type that begins at `at`.
inline std::size_t endOfType(const std::string& signature, std::size_t at) {
  const char first = signature[at];
  if (first == 'a') return endOfType(signature, at + 1);
  if (first != '(' && first != '{') return at + 1;
  const char close = first == '(' ? ')' : '}';
  std::size_t i = at + 1;
  while (signature[i] != close) i = endOfType(signature, i);
  return i + 1;
}

// Appends one value of the complete type `type`; false once the library refused something.
inline bool append(sd_bus_message* m, const std::string& type, Input& in, const Vocabulary& vocabulary,
                   int depth = 0) {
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
      const std::string v = stringOf(in, vocabulary);
      return sd_bus_message_append_basic(m, kind, v.c_str()) >= 0;
    }
    case 'o': {
      // Now and then the object path that stands for no object.
      const std::uint8_t pick = in.next();
      const std::string v = pick == 0xff ? "/org/a11y/atspi/null" : "/org/portal/" + std::to_string(pick);
      return sd_bus_message_append_basic(m, kind, v.c_str()) >= 0;
    }
    case 'v': {
      // Deep nesting ends in a plain number.
      const std::string inner =
          depth > 6 ? "u" : vocabulary.variantTypes[in.next() % vocabulary.variantTypes.size()];
      return sd_bus_message_open_container(m, 'v', inner.c_str()) >= 0 &&
             append(m, inner, in, vocabulary, depth + 1) && sd_bus_message_close_container(m) >= 0;
    }
    case 'a': {
      const std::string element = type.substr(1, endOfType(type, 1) - 1);
      if (sd_bus_message_open_container(m, 'a', element.c_str()) < 0) return false;
      for (std::size_t n = depth > 6 ? 0 : in.next() % 5; n > 0 && !in.done(); --n) {
        if (!append(m, element, in, vocabulary, depth + 1)) return false;
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    case '(':
    case '{': {
      const std::string contents = type.substr(1, type.size() - 2);
      if (sd_bus_message_open_container(m, kind == '(' ? 'r' : 'e', contents.c_str()) < 0) return false;
      for (std::size_t i = 0; i < contents.size();) {
        const std::size_t end = endOfType(contents, i);
        if (!append(m, contents.substr(i, end - i), in, vocabulary, depth + 1)) return false;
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
inline sd_bus* bus() {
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

}  // namespace tavrel::bus_value_script
