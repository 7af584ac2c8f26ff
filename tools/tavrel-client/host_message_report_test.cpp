#include "tools/tavrel-client/host_message_report.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/tavrel-client/client_report.h"

namespace tavrel {
namespace {

using Json = ClientEvent::Json;

HostMenuItem item(std::uint16_t index, std::string title, bool enabled = true) {
  HostMenuItem out;
  out.axIndex = index;
  out.title = std::move(title);
  out.isEnabled = enabled;
  return out;
}

// The display list names each display by the id `arrange` takes and the number
// `remove-display` takes, with its name, size and place.
TEST(HostMessageReport, TheDisplayListShowsIdsNumbersNamesSizesAndPlaces) {
  MacDisplayEntry own{1, "Built-in", 0, 0, 1280, 800, 2560, 1600, 0, 0,
                      MacDisplayEntry::mainFlag | MacDisplayEntry::builtInFlag};
  MacDisplayEntry added{77, "Tavrel Display 1", 1280, 0, 640, 480, 640, 480, 1, 1, 0};
  const auto event = HostMessageReport::describe(msg::MacDisplays{{own, added}, Size{1280, 800}}, true);
  EXPECT_EQ(event.line,
            "received macDisplays (sealed): 2 displays, this computer's own 1280x800\n"
            "display id=1 number=0 name=\"Built-in\" at 0,0 size 1280x800 pt (2560x1600 px) of computer main built-in\n"
            "display id=77 number=1 name=\"Tavrel Display 1\" at 1280,0 size 640x480 pt (640x480 px) of this-device");
  EXPECT_EQ(event.name, "received");
  EXPECT_EQ(event.fields["kind"], "macDisplays");
  EXPECT_EQ(event.fields["sealed"], true);
  ASSERT_EQ(event.fields["displays"].size(), 2u);
  EXPECT_EQ(event.fields["displays"][1]["id"], 77);
  EXPECT_EQ(event.fields["displays"][1]["number"], 1);
  EXPECT_EQ(event.fields["displays"][1]["name"], "Tavrel Display 1");
  EXPECT_EQ(event.fields["displays"][1]["x"], 1280.0);
  EXPECT_EQ(event.fields["displays"][1]["of"], "this-device");
  EXPECT_EQ(event.fields["displays"][0]["main"], true);
}

// A refusal carries the host's reason to the person who asked.
TEST(HostMessageReport, AnswersCarryTheirReasons) {
  struct Case {
    TavrelMessage message;
    std::string line;
  };
  const Case cases[] = {
      {msg::DisplayAnswer{DisplayAnswer{4, 2, 0, false, "This computer couldn’t create a display that size."}},
       "received displayAnswer: request 4 display 2 refused: This computer couldn’t create a display that size."},
      {msg::DisplayAnswer{DisplayAnswer{5, 1, 77, true, ""}}, "received displayAnswer: request 5 display 1 id=77 accepted"},
      {msg::FitScreenState{false, "0x0 px is too small"}, "received fitScreenState: Fill the Screen off: 0x0 px is too small"},
      {msg::FitScreenState{true, ""}, "received fitScreenState: Fill the Screen on"},
      {msg::DeskState{DeskStateAnswer{2, false, 0, "No such display"}}, "received deskState: desk 2 off: No such display"},
      {msg::TextInputFocus{true}, "received textInputFocus: text focus on: a text field takes typing"},
      {msg::TextInputFocus{false}, "received textInputFocus: text focus off"},
      {msg::CurtainState{true}, "received curtainState: Hide Screen on"},
      {msg::MicState{false, "Another phone uses the microphone."},
       "received micState: mic state active=0 reason=Another phone uses the microphone."},
      {msg::CameraState{true, ""}, "received cameraState: camera state active=1 reason="},
      {msg::AudioState{true, ""}, "received audioState: audio state active=1 reason="},
      {msg::HostMuteState{false, "Not allowed"}, "received hostMuteState: host mute active=0 reason=Not allowed"},
      {msg::HostFeatures{HostFeatures::windowActions | HostFeatures::desks | HostFeatures(0x100000)},
       "received hostFeatures: windowActions desks and unnamed 0x100000"},
      {msg::ContextMenuClosed{42, ""}, "received contextMenuClosed: context menu closed token=42 reason="},
      {msg::Ping{}, "received ping"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostMessageReport::describe(c.message, false).line, c.line);
  }
  const auto refused = HostMessageReport::describe(msg::DisplayAnswer{DisplayAnswer{4, 2, 0, false, "too big"}}, true);
  EXPECT_EQ(refused.fields["accepted"], false);
  EXPECT_EQ(refused.fields["reason"], "too big");
}

// Menus as this desktop shows them: shortcuts with its key names, check marks, headings and
// disabled items, each with the path that presses it.
TEST(HostMessageReport, MenusShowShortcutsMarksAndDisabledItems) {
  HostMenuItem file = item(1, "File");
  HostMenuItem save = item(0, "Save As…");
  save.shortcutKey = "S";
  save.modifiers = HostMenuModifiers::command | HostMenuModifiers::shift;
  HostMenuItem wrap = item(2, "Word Wrap");
  wrap.mark = "\u2713";
  file.children = {save, HostMenuItem::separator(1), wrap, item(3, "Print", false)};
  HostMenuBar bar{"org.example.Editor", "Editor", {file}, ""};
  const auto event = HostMessageReport::describe(msg::HostMenuBar{bar}, true);
  EXPECT_EQ(event.line,
            "received hostMenuBar (sealed): menu bar app=Editor bundle=org.example.Editor menus=1 reason=\n"
            "menu item 1 File\n"
            "menu item 1.0 File > Save As… [Ctrl+Shift+S]\n"
            "menu item 1.2 File > Word Wrap \u2713\n"
            "menu item 1.3 File > Print (disabled)");
  const Json& items = event.fields["menus"][0]["items"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["shortcut"], "Ctrl+Shift+S");
  EXPECT_EQ(items[0]["path"], "1.0");
  EXPECT_EQ(items[1]["separator"], true);
  EXPECT_EQ(items[2]["mark"], "\u2713");
  EXPECT_EQ(items[3]["enabled"], false);

  HostContextMenu menu{42, "org.example.Browser", "Browser", {item(0, "Copy Link"), item(1, "Open in New Tab")}};
  menu.items[0].shortcutKey = "C";
  menu.items[0].modifiers = HostMenuModifiers::control | HostMenuModifiers::option;
  EXPECT_EQ(HostMessageReport::describe(msg::HostContextMenu{menu}, true).line,
            "received hostContextMenu (sealed): context menu token=42 app=Browser bundle=org.example.Browser items=2\n"
            "context item 0 Copy Link [Super+Alt+C]\n"
            "context item 1 Open in New Tab");
}

// The host's text is a peer's: on the terminal it is escaped and cut, in JSON it is whole, and
// secrets are shown by their length alone.
TEST(HostMessageReport, HostTextIsEscapedOnTheTerminalAndSecretsAreNeverShown) {
  const std::string forged = "Lunch\x1b[2J\nreceived curtainState: Hide Screen off" + std::string(1000, 'x');
  const auto clip = HostMessageReport::describe(msg::ClipboardText{forged}, true);
  EXPECT_EQ(clip.line.find('\x1b'), std::string::npos);
  EXPECT_EQ(clip.line.find('\n'), std::string::npos);
  EXPECT_NE(clip.line.find("Lunch\\x1b[2J\\nreceived"), std::string::npos) << clip.line.substr(0, 100);
  EXPECT_LT(clip.line.size(), 400u);
  EXPECT_EQ(clip.fields["text"], forged);

  const Bytes key(32, 0xAB);
  const auto keyEvent = HostMessageReport::describe(msg::NotificationKey{key}, true);
  EXPECT_EQ(keyEvent.line, "received notificationKey (sealed): notification key bytes=32");
  EXPECT_EQ(ClientReport::json(keyEvent).find("ab"), std::string::npos) << ClientReport::json(keyEvent);
  const auto grant = HostMessageReport::describe(msg::FileLaneGrant{4711, Bytes(32, 0xCD)}, true);
  EXPECT_EQ(grant.line, "received fileLaneGrant (sealed): file lane port=4711");
  EXPECT_EQ(ClientReport::json(grant).find("cd"), std::string::npos);
}

TEST(HostMessageReport, ADeskScopedMessageSaysItsDeskAndWhatItCarries) {
  const auto event = HostMessageReport::describe(
      msg::DeskScoped::wrap(3, msg::FitScreenState{false, "No room"}), true);
  EXPECT_EQ(event.line, "received deskScoped (sealed): desk 3: fitScreenState Fill the Screen off: No room");
  EXPECT_EQ(event.fields["desk"], 3);
  EXPECT_EQ(event.fields["inner"], "fitScreenState");
  EXPECT_EQ(event.fields["message"]["reason"], "No room");
  const auto carried = HostMessageReport::describeCarried(msg::CurtainState{false}, "control stream");
  EXPECT_EQ(carried.line, "received curtainState (control stream): Hide Screen off");
  EXPECT_EQ(carried.fields["carriage"], "control stream");
}

// --json prints one object a line, "event" first, whatever the text holds.
TEST(ClientReport, JsonIsOneObjectALineAndTextIsNeverRefused) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  ASSERT_NE(out, nullptr);
  {
    ClientReport report(ClientReport::Format::json, out);
    report.print(HostMessageReport::describe(msg::ClipboardText{"two\nlines \xff end"}, true));
    report.line("file saved a.txt");
  }
  std::fclose(out);
  const std::string text(buffer, size);
  std::free(buffer);
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const auto first = Json::parse(text.substr(0, newline));
  EXPECT_EQ(first.begin().key(), "event");
  EXPECT_EQ(first["event"], "received");
  EXPECT_EQ(first["kind"], "clipboardText");
  EXPECT_EQ(first["text"], "two\nlines \xef\xbf\xbd end");
  const auto second = Json::parse(text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1));
  EXPECT_EQ(second, (Json{{"event", "report"}, {"text", "file saved a.txt"}}));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace tavrel
