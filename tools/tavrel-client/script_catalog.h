#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/tavrel_message_type.h"
#include "tools/tavrel-client/script_line.h"

namespace tavrel {

// One command of an input script: its name and arguments as `--help` shows them, its group,
// what it does, a line that uses it, the kinds of message it sends and how it reads a line.
struct ScriptCommand {
  std::string_view name;
  std::string_view arguments;
  std::string_view group;
  std::string_view summary;
  std::string_view example;
  std::vector<TavrelMessageType> sends;
  ScriptStep (*parse)(const ScriptLine&, ScriptState&) = nullptr;
};

// A message the client sends without a script line: by an option, or by itself.
struct ClientSentOtherwise {
  TavrelMessageType kind;
  std::string_view how;
};

// Everything the reference client can send a host, as a phone would: the script's commands,
// by group, and the messages that options and the connection itself send.
struct ScriptCatalog {
  static const std::vector<ScriptCommand>& commands();
  static const std::vector<ClientSentOtherwise>& otherwise();
  // The command of that name, or null.
  static const ScriptCommand* find(std::string_view name);
  // The commands by group, for --help.
  static std::string usage();

  ScriptCatalog() = delete;
};

}  // namespace tavrel
