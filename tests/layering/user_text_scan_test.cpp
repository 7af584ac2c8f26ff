// The words a person reads, checked on every test run: the host runs on a Linux computer, so
// every text that reaches a person (windows, the terminal, `--help`, texts sent to a phone, the
// virtual camera's placeholder picture, the README and docs/) calls it "this computer" or its name, sends
// the person to this desktop's settings, and names keys as this desktop does (Super, Ctrl, Alt,
// Shift). Words of the other platform in such a text are a fault.
//
// The scan reads the string literals of every program source (.h and .cpp outside tests), the
// QML files' strings, README.md and the pages of docs/. Log lines are left alone, since support
// and the tests read them word for word: a literal inside a `TavrelLogSink::emit(...)` or
// `emitLine(...)` call, and a literal that starts with an area prefix ("TavrelMac:", "Tavrel:net
// ...", every log line's first word, also when a helper passes it on to the sink). A client
// device named in a list of client devices ("iPhone, iPad, Mac or Apple Vision Pro") stays too:
// the clients are those devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

struct Finding {
  std::string file;
  int line = 0;
  std::string word;
  std::string text;
  bool operator==(const Finding&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Finding& f) {
  return out << f.file << ":" << f.line << ": \"" << f.word << "\" in a text a person reads: \"" << f.text << "\"";
}

// One text as the program has it: adjacent literals joined, as the compiler joins them.
struct Literal {
  int line = 0;
  std::string text;
  bool inLogCall = false;
};

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A universal character name ("\u2318", "\U0001F600") in UTF-8, as the compiler stores it.
std::string utf8(unsigned long scalar) {
  std::string out;
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
  return out;
}

// The string literals of a C++ source, comments skipped, with whether each sits in the
// arguments of a log call. Universal character names are read as the characters they name
// ("\u2318" is "⌘"); other escapes are kept as written, which is enough for the words looked
// for.
std::vector<Literal> cppLiterals(const std::string& code) {
  std::vector<Literal> out;
  int line = 1;
  // The parenthesis depth at which each open log call's arguments end.
  std::vector<int> logCalls;
  int depth = 0;
  bool joinNext = false;  // only white space and comments since the last literal ended
  std::string word;       // the identifier (with ::) just before the current position
  std::string lastWord;
  const auto addText = [&](int at, std::string text) {
    if (joinNext && !out.empty()) {
      out.back().text += text;
    } else {
      out.push_back({at, std::move(text), !logCalls.empty()});
    }
    joinNext = true;
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    const char next = i + 1 < code.size() ? code[i + 1] : '\0';
    if (c == '\n') {
      ++line;
      if (!word.empty()) lastWord = std::move(word);
      word.clear();
      continue;
    }
    if (c == '/' && next == '/') {
      while (i < code.size() && code[i] != '\n') ++i;
      --i;
      continue;
    }
    if (c == '/' && next == '*') {
      i += 2;
      while (i + 1 < code.size() && !(code[i] == '*' && code[i + 1] == '/')) {
        if (code[i] == '\n') ++line;
        ++i;
      }
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty()) lastWord = std::move(word);
      word.clear();
      continue;
    }
    // Raw strings: R"delim( ... )delim", with any prefix (u8R, LR ...).
    if (c == '"' && !word.empty() && word.back() == 'R') {
      const std::size_t open = code.find('(', i);
      const std::string close = ")" + code.substr(i + 1, open - i - 1) + "\"";
      const std::size_t end = code.find(close, open);
      const std::string text = code.substr(open + 1, end - open - 1);
      const int at = line;
      for (char t : text) line += t == '\n' ? 1 : 0;
      addText(at, text);
      i = end + close.size() - 1;
      word.clear();
      continue;
    }
    if (c == '"') {
      std::string text;
      ++i;
      while (i < code.size() && code[i] != '"' && code[i] != '\n') {
        const char escaped = code[i] == '\\' && i + 1 < code.size() ? code[i + 1] : '\0';
        const std::size_t digits = escaped == 'u' ? 4 : escaped == 'U' ? 8 : 0;
        if (digits > 0 && i + 2 + digits <= code.size()) {
          text += utf8(std::stoul(code.substr(i + 2, digits), nullptr, 16));
          i += 2 + digits;
          continue;
        }
        if (escaped != '\0') text += code[i++];
        text += code[i++];
      }
      addText(line, std::move(text));
      word.clear();
      continue;
    }
    if (c == '\'') {
      // A character literal, or a digit separator (1'000), which is skipped the same way.
      if (!word.empty() && word.front() >= '0' && word.front() <= '9') {
        word += c;
        continue;
      }
      ++i;
      while (i < code.size() && code[i] != '\'' && code[i] != '\n') i += code[i] == '\\' ? 2 : 1;
      joinNext = false;
      word.clear();
      continue;
    }
    // An encoding prefix (u8"", L"") belongs to the literal after it: it neither ends a
    // joining of literals nor names a call.
    if (isWordChar(c) || (c == ':' && next == ':') || (c == ':' && i > 0 && code[i - 1] == ':')) {
      if (word.empty()) lastWord.clear();
      word += c;
      if (!(word == "u8" || word == "u" || word == "U" || word == "L")) joinNext = false;
      continue;
    }
    if (!word.empty()) lastWord = std::move(word);
    word.clear();
    joinNext = false;
    if (c == '(') {
      ++depth;
      if (lastWord.ends_with("TavrelLogSink::emit") || lastWord == "emitLine" || lastWord.ends_with("::emitLine")) {
        logCalls.push_back(depth);
      }
    } else if (c == ')') {
      if (!logCalls.empty() && logCalls.back() == depth) logCalls.pop_back();
      --depth;
    }
    lastWord.clear();
  }
  return out;
}

// The strings of a QML file: "..." and '...', comments skipped.
std::vector<Literal> qmlLiterals(const std::string& code) {
  std::vector<Literal> out;
  int line = 1;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    const char next = i + 1 < code.size() ? code[i + 1] : '\0';
    if (c == '\n') {
      ++line;
    } else if (c == '/' && next == '/') {
      while (i < code.size() && code[i] != '\n') ++i;
      --i;
    } else if (c == '/' && next == '*') {
      for (i += 2; i + 1 < code.size() && !(code[i] == '*' && code[i + 1] == '/'); ++i) line += code[i] == '\n';
      ++i;
    } else if (c == '"' || c == '\'') {
      std::string text;
      for (++i; i < code.size() && code[i] != c && code[i] != '\n'; ++i) {
        if (code[i] == '\\' && i + 1 < code.size()) text += code[i++];
        text += code[i];
      }
      out.push_back({line, std::move(text), false});
    }
  }
  return out;
}

// Every line of a text file (the README) as one text.
std::vector<Literal> textLines(const std::string& text) {
  std::vector<Literal> out;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) out.push_back({number, line, false});
  return out;
}

// A log line starts with its area prefix: "TavrelMac:", "TavrelMac:client=", "Tavrel:net ",
// "TavrelCore: " ... A helper that writes through the sink is handed the whole line.
bool isLogLine(std::string_view text) {
  if (!text.starts_with("Tavrel")) return false;
  const auto end = std::find_if_not(text.begin() + 6, text.end(), [](char c) { return std::isalpha(c) != 0; });
  return end != text.end() && *end == ':';
}

// A client device among the other client devices: "iPhone, iPad, Mac or Apple Vision Pro",
// "On a Mac or Apple Vision Pro".
std::string withoutClientDeviceLists(std::string text) {
  static const std::regex lists(R"((iPhone|iPad), Mac\b|\bMac (or|and) (Apple Vision Pro|iPhone|iPad))");
  return std::regex_replace(text, lists, "$1 client-device $3");
}

// The words of the other platform. "Mac" and "Finder" count as whole words only ("MacBook" and
// "TavrelMac" are other words); the rest wherever they stand.
struct ForeignWord {
  std::string word;
  bool wholeWord = false;
};
const std::vector<ForeignWord>& foreignWords() {
  static const std::vector<ForeignWord> words = {
      {"Mac", true},     {"macOS"},       {"System Settings"}, {"Privacy & Security"}, {"Full Disk Access"},
      {"Login Items"},   {"Finder", true}, {"⌘"},              {"⌥"},                  {"⇧"},
      {"⌃"},
  };
  return words;
}

bool contains(const std::string& text, const ForeignWord& foreign) {
  for (auto at = text.find(foreign.word); at != std::string::npos; at = text.find(foreign.word, at + 1)) {
    const std::size_t end = at + foreign.word.size();
    if (!foreign.wholeWord || ((at == 0 || !isWordChar(text[at - 1])) && (end == text.size() || !isWordChar(text[end])))) {
      return true;
    }
  }
  return false;
}

enum class Kind { cpp, qml, text };

// Texts that keep the other platform's words although they are not written by a log call: each
// reaches no person but through a log line or a file for support, or names a client device.
// Each entry is the whole text as the source has it, in the file that has it; an entry that
// matches nothing is reported, so that the list only holds what is there.
struct KeptText {
  std::string_view file;
  std::string_view text;
  bool operator<(const KeptText& other) const { return std::tie(file, text) < std::tie(other.file, other.text); }
};
const std::set<KeptText>& keptTexts() {
  static const std::set<KeptText> kept = {
      // Reasons that only go into log lines ("curtain suspended — %@", "give back — %@", the
      // transport's drop line, the display moves), in the words the log keeps.
      {"host/session/client_session_handlers_live.cpp", "⌘⇧⌥C"},
      {"host/services/desktop_notification_focus_park.cpp", "somebody is back at this Mac"},
      {"host/services/notification_forwarding_service.cpp", "somebody is at this Mac"},
      {"host/session/client_session_handlers.h", "somebody is using this Mac"},
      {"host/session/client_session_handlers_fill_screen.cpp", "somebody is using this Mac"},
      {"host/session/session_capture_manager_entries.cpp", "somebody is using this Mac"},
      {"host/session/host_session_service_sending.cpp", "Mac identity not ready for lanHello"},
      {"host/session/client_session_handlers_handshake.cpp", "Mac identity unavailable"},
      {"host/session/nearby_pairing.cpp", "Mac identity unavailable (nearby pairing)"},
      {"host/session/nearby_pairing.cpp", "Mac sign failed (nearby pairing)"},
      {"host/session/client_session_handlers_local_use.cpp", "kept at this Mac's shape"},
      {"host/session/host_session_service_displays.cpp", "the Mac's own Mac Screen"},
      {"host/session/session_capture_manager_added.cpp", "arrange for this Mac"},
      {"host/session/session_capture_manager_added.cpp", "at this Mac"},
      {"host/session/session_capture_manager_lists.cpp", "a device's Mac Screen moved it there"},
      {"host/session/session_capture_manager_lists.cpp", "Mac Screen moved it to display "},
      // The holder name of this computer's own Keep Silent hold, which its log lines name.
      {"host/session/host_session_service.h", "This Mac"},
      // A line of a session log trimmed for a device, for support with the lines around it.
      {"core/logging/session_log_recorder_reports.cpp",
       " on this Mac before this one connected. This Mac's own Report a Problem sends the"},
      // A client device: a support attachment's name says which kind of device sent it.
      {"core/logging/support_attachments.cpp", "Mac"},
  };
  return kept;
}

std::vector<Finding> scanTexts(const std::string& file, const std::string& content, Kind kind) {
  const auto literals = kind == Kind::cpp ? cppLiterals(content) : kind == Kind::qml ? qmlLiterals(content)
                                                                                      : textLines(content);
  std::vector<Finding> out;
  for (const auto& literal : literals) {
    if (literal.inLogCall || isLogLine(literal.text)) continue;
    const std::string text = literal.text.find("Mac") == std::string::npos ? literal.text
                                                                             : withoutClientDeviceLists(literal.text);
    for (const auto& foreign : foreignWords()) {
      if (contains(text, foreign)) out.push_back({file, literal.line, foreign.word, literal.text});
    }
  }
  return out;
}

bool isTestFile(std::string_view file) {
  const std::string_view name = file.substr(file.rfind('/') + 1);
  return name.ends_with("_test.cpp") || name.find("test_support") != std::string_view::npos ||
         name.ends_with("_fixture.h") || file.find("/testing/") != std::string_view::npos ||
         name.ends_with("_fuzz.cpp");
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The findings of the tree, but for the kept texts; the kept texts that matched go to `kept`.
std::vector<Finding> scanTree(const fs::path& root, int* scanned = nullptr, std::set<KeptText>* kept = nullptr) {
  std::vector<Finding> out;
  const auto scan = [&](const fs::path& path, Kind kind) {
    if (scanned) ++*scanned;
    for (auto& finding : scanTexts(fs::relative(path, root).generic_string(), readFile(path), kind)) {
      if (const auto entry = keptTexts().find({finding.file, finding.text}); entry != keptTexts().end()) {
        if (kept) kept->insert(*entry);
        continue;
      }
      out.push_back(std::move(finding));
    }
  };
  for (const char* top : {"base", "platform", "core", "host", "tools", "relay", "relauncher"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const auto extension = entry.path().extension();
      const std::string relative = fs::relative(entry.path(), root).generic_string();
      if (!entry.is_regular_file() || isTestFile(relative)) continue;
      if (extension == ".cpp" || extension == ".h") scan(entry.path(), Kind::cpp);
      if (extension == ".qml") scan(entry.path(), Kind::qml);
    }
  }
  if (fs::exists(root / "README.md")) scan(root / "README.md", Kind::text);
  // The documentation beside it, read by the same people.
  if (fs::exists(root / "docs")) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "docs")) {
      if (entry.is_regular_file() && entry.path().extension() == ".md") scan(entry.path(), Kind::text);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    return std::tie(a.file, a.line) < std::tie(b.file, b.line);
  });
  return out;
}

TEST(UserTextScan, FindsTheOtherPlatformsWordsInWhatAPersonReads) {
  struct Case {
    const char* code;
    std::vector<std::pair<int, std::string>> found;  // line, word
  };
  const Case cases[] = {
      {"auto a = \"Open Tavrel on your Mac\";", {{1, "Mac"}}},
      {"auto a = \"This Mac\\u2019s screen\";\nauto b = \"MacBook\"; auto c = \"TavrelMac\";", {{1, "Mac"}}},
      // Joined literals are one text, reported at its first line.
      {"refuse(\"Turn it on in System \"\n       \"Settings.\");", {{1, "System Settings"}}},
      {"auto a = u8\"Privacy & \" \"Security\";", {{1, "Privacy & Security"}}},
      {"auto a = R\"(Full Disk\nAccess)\"; auto b = R\"x(Full Disk Access)x\";", {{2, "Full Disk Access"}}},
      {"caption = \"Press ⌥⇧⌘C\";", {{1, "⌘"}, {1, "⌥"}, {1, "⇧"}}},
      {"reason = \"\\u2318\\u21e7C\"; ok = \"Can\\u2019t \\\"x\\\" \\U0001F600\";", {{1, "⌘"}, {1, "⇧"}}},
      {"a(\"Open Login Items\"); b(\"Select it in Finder\"); c(\"macOS asks\");",
       {{1, "Login Items"}, {1, "Finder"}, {1, "macOS"}}},
      // Log lines keep their words.
      {"TavrelLogSink::emit(\"TavrelMac:added %@ lost — removed by macOS\", x);", {}},
      {"TavrelLogSink::emit(\n  \"fitscreen at this Mac's own shape %@\",\n  describe(\"the Mac\"));", {}},
      {"tavrel::TavrelLogSink::emitLine(std::string(\"somebody is at this Mac\"));", {}},
      {"log(\"TavrelMac:crash relaunch agent not registered\"); sink_.log(\"Tavrel:net the Mac\");", {}},
      // A log call ends with its parenthesis; the next text is read again.
      {"TavrelLogSink::emit(\"a %@\", f(\"b\")); send(\"the Mac is locked\");", {{1, "Mac"}}},
      // Client devices stay among the client devices.
      {"\"Open Tavrel on your iPhone, iPad, Mac or Apple Vision Pro.\" \" On a Mac or Apple Vision Pro, paste it.\"", {}},
      {"\"Open Tavrel on your iPhone, iPad, Mac or Apple Vision Pro, then on the Mac.\"", {{1, "Mac"}}},
      // Comments and character literals are not texts; digit separators are not literals.
      {"// the Mac's screen\n/* System Settings */ char c = '\"'; int n = 1'000; auto d = \"the Mac\";", {{2, "Mac"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& f : scanTexts("host/x/a.cpp", c.code, Kind::cpp)) found.emplace_back(f.line, f.word);
    EXPECT_EQ(found, c.found) << c.code;
  }
}

TEST(UserTextScan, ReadsQmlStringsAndTheReadmeLines) {
  const std::string qml =
      "// What this Mac shows\nText { text: qsTr(\"This Mac’s ID\") }\nButton { text: 'Open System Settings' }\n"
      "/* Login Items\n */ Text { text: \"Computer Sound\" }";
  EXPECT_EQ(scanTexts("host/ui/qml/A.qml", qml, Kind::qml),
            (std::vector<Finding>{{"host/ui/qml/A.qml", 2, "Mac", "This Mac’s ID"},
                                  {"host/ui/qml/A.qml", 3, "System Settings", "Open System Settings"}}));
  EXPECT_EQ(scanTexts("README.md", "# Tavrel\n\nRun it on a Linux computer.\nKeep Mac Silent mutes it.\n", Kind::text),
            (std::vector<Finding>{{"README.md", 4, "Mac", "Keep Mac Silent mutes it."}}));
}

// A planted text in a tree is found; tests and the files beside the program are not read.
TEST(UserTextScan, ScansTheProgramSourcesOfATree) {
  testing::TempDir root;
  const std::pair<std::string, std::string> files[] = {
      {"host/ui/a.cpp", "auto a = \"Blanks this computer’s screen\";\nauto b = \"Mac Sound\";\n"},
      {"host/ui/a_test.cpp", "EXPECT_EQ(text, \"the Mac\");\n"},
      {"host/ui/testing/bench.h", "auto a = \"the Mac\";\n"},
      {"core/models/a.h", "constexpr auto kText = \"Open Tavrel on your Mac\";\n"},
      {"host/ui/qml/B.qml", "Text { text: \"⌥⇧⌘C\" }\n"},
      {"tests/e2e/a.cpp", "auto a = \"the Mac\";\n"},
      {"README.md", "Mac Sound\n"},
      {"docs/guide/sound.md", "# Sound\n\nKeep Mac Silent holds it.\n"},
      {"docs/notes.txt", "the Mac\n"},
  };
  for (const auto& [path, text] : files) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  }
  std::vector<std::tuple<std::string, int, std::string>> found;
  for (const auto& f : scanTree(root.path())) found.emplace_back(f.file, f.line, f.word);
  EXPECT_EQ(found, (std::vector<std::tuple<std::string, int, std::string>>{{"README.md", 1, "Mac"},
                                                                             {"core/models/a.h", 1, "Mac"},
                                                                             {"docs/guide/sound.md", 3, "Mac"},
                                                                             {"host/ui/a.cpp", 2, "Mac"},
                                                                             {"host/ui/qml/B.qml", 1, "⌘"},
                                                                             {"host/ui/qml/B.qml", 1, "⌥"},
                                                                             {"host/ui/qml/B.qml", 1, "⇧"}}));
}

TEST(UserTextScan, TheSourceTreeSpeaksToAPersonAtALinuxComputer) {
  const fs::path root = testing::sourceRoot();
  int scanned = 0;
  std::set<KeptText> kept;
  for (const auto& finding : scanTree(root, &scanned, &kept)) ADD_FAILURE() << finding;
  EXPECT_GT(scanned, 100);
  for (const auto& entry : keptTexts()) {
    EXPECT_TRUE(kept.contains(entry)) << entry.file << ": the kept text \"" << entry.text << "\" is not there any more";
  }
}

}  // namespace
}  // namespace tavrel
