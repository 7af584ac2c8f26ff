#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace tavrel {

// One thing the reference client reports: its line for people, and its name and fields for
// scripts (`--json` prints {"event": NAME, ...FIELDS} on one line instead of the line).
struct ClientEvent {
  // Fields keep the order they were set in.
  using Json = nlohmann::ordered_json;

  std::string name;
  Json fields = Json::object();
  std::string line;

  // A report that is only a line: {"event": "report", "text": LINE}.
  static ClientEvent note(std::string line) {
    ClientEvent event{"report", Json::object(), std::move(line)};
    event.fields["text"] = event.line;
    return event;
  }
};

}  // namespace tavrel
