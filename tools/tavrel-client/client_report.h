#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "tools/tavrel-client/client_event.h"

namespace tavrel {

// Where the reference client's events go: their lines for people, or one JSON object a line
// for scripts and tests. Safe from any thread; each event is written whole and flushed.
class ClientReport {
 public:
  enum class Format : std::uint8_t { text, json };

  ClientReport(Format format, std::FILE* out) : format_(format), out_(out) {}

  void print(const ClientEvent& event);
  void line(const std::string& text) { print(ClientEvent::note(text)); }
  Format format() const { return format_; }

  // The object --json prints: "event" first, then the fields. Text that is not UTF-8 is
  // replaced, never refused.
  static std::string json(const ClientEvent& event);

 private:
  const Format format_;
  std::FILE* const out_;
  std::mutex lock_;
};

}  // namespace tavrel
