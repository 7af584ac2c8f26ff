#include "tools/tavrel-client/input_script.h"

#include <fstream>
#include <iterator>

#include "tools/tavrel-client/script_catalog.h"
#include "tools/tavrel-client/script_words.h"

namespace tavrel {

std::string InputScriptError::description() const { return "line " + std::to_string(line) + ": " + message; }

std::expected<Bytes, std::string> InputScript::readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  return bytes;
}

std::expected<InputScript, InputScriptError> InputScript::parse(std::string_view text) {
  return parse(text, readWholeFile);
}

std::expected<InputScript, InputScriptError> InputScript::parse(std::string_view text, const ReadFile& readFile) {
  InputScript script;
  ScriptState state;
  int number = 0;
  while (!text.empty() || number == 0) {
    ++number;
    const auto newline = text.find('\n');
    const std::string_view raw = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const std::string_view content = ScriptWords::trimmed(raw);
    if (content.empty() || content.front() == '#') continue;
    const auto [name, rest] = ScriptWords::firstWord(content);
    const ScriptCommand* command = ScriptCatalog::find(name);
    if (!command) return std::unexpected(InputScriptError{number, "unknown command \"" + std::string(name) + "\""});
    const ScriptLine line{number, rest, ScriptWords::split(rest), &readFile};
    auto step = command->parse(line, state);
    if (!step) return std::unexpected(InputScriptError{number, std::move(step.error())});
    step->line = number;
    script.steps.push_back(std::move(*step));
  }
  if (state.buttonDownLine) {
    return std::unexpected(InputScriptError{*state.buttonDownLine, "the button pressed here is never released"});
  }
  return script;
}

}  // namespace tavrel
