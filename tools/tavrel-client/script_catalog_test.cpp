#include "tools/tavrel-client/script_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "tools/tavrel-client/input_script.h"

namespace tavrel {
namespace {

bool sentByClient(TavrelMessageType type) {
  const auto sender = messageSender(type);
  return sender == TavrelMessageSender::client || sender == TavrelMessageSender::either;
}

// Every kind of message a phone may send the host has a way out of the reference client: a
// script line or an option. A kind added to the protocol without one fails here.
TEST(ScriptCatalog, TheClientCanSendEveryKindAPhoneSends) {
  std::set<TavrelMessageType> sendable;
  for (const auto& command : ScriptCatalog::commands()) sendable.insert(command.sends.begin(), command.sends.end());
  for (const auto& way : ScriptCatalog::otherwise()) {
    EXPECT_TRUE(sentByClient(way.kind)) << messageTypeName(way.kind) << " is not the client's to send";
    sendable.insert(way.kind);
  }
  for (const TavrelMessageType type : allMessageTypes()) {
    if (!sentByClient(type)) continue;
    EXPECT_TRUE(sendable.contains(type)) << "the client cannot send " << messageTypeName(type);
  }
}

// What the catalog says a command sends is what its example line turns into.
TEST(ScriptCatalog, EachCommandsExampleSendsWhatTheCatalogSays) {
  std::set<std::string_view> names;
  const InputScript::ReadFile reader = [](const std::filesystem::path&) -> std::expected<Bytes, std::string> {
    return Bytes{0x89, 'P', 'N', 'G'};
  };
  for (const auto& command : ScriptCatalog::commands()) {
    SCOPED_TRACE(std::string(command.name));
    EXPECT_TRUE(names.insert(command.name).second) << "named twice";
    ASSERT_TRUE(command.example.starts_with(command.name));
    // Some lines press the button; the example alone must leave it released.
    const std::string script = command.name == "down" ? "move 1 1\ndown\nup"
                               : command.name == "up"  ? "move 1 1\ndown\nup"
                                                       : std::string(command.example);
    const auto parsed = InputScript::parse(script, reader);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().description();
    std::set<TavrelMessageType> kinds;
    for (const auto& step : parsed->steps) {
      for (const auto& message : step.messages) kinds.insert(message.type());
    }
    kinds.erase(TavrelMessageType::pointerEvent);  // the moves around down and up
    if (command.name == "move" || command.name == "click" || command.name == "down" || command.name == "up") {
      kinds.insert(TavrelMessageType::pointerEvent);
    }
    EXPECT_EQ(kinds.empty(), command.sends.empty());
    for (const auto kind : kinds) {
      EXPECT_NE(std::ranges::find(command.sends, kind), command.sends.end()) << messageTypeName(kind);
    }
  }
}

// --help lists every command under its group, and every other way the client sends.
TEST(ScriptCatalog, TheUsageListsEveryCommandByGroup) {
  const std::string usage = ScriptCatalog::usage();
  for (const auto& command : ScriptCatalog::commands()) {
    const auto group = usage.find("  " + std::string(command.group) + ":\n");
    ASSERT_NE(group, std::string::npos) << command.group;
    const auto line = usage.find("\n    " + std::string(command.name) + " ", group);
    const auto bare = usage.find("\n    " + std::string(command.name) + "\n", group);
    EXPECT_TRUE(line != std::string::npos || bare != std::string::npos) << command.name;
  }
  for (const auto& line : {"    hide-screen on|off", "    context-menus on|off", "    clipboard \"...\"",
                           "    await KIND [SECONDS]"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tavrel
