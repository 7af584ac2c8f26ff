#include "tools/tavrel-client/script_line.h"

#include <utility>

namespace tavrel {

InputScript::Step sendingStep(std::vector<TavrelMessage> messages) {
  InputScript::Step step;
  step.messages = std::move(messages);
  return step;
}

ScriptStep refusedLine(std::string reason) { return std::unexpected(std::move(reason)); }

}  // namespace tavrel
