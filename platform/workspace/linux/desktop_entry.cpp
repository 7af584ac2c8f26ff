#include "platform/workspace/linux/desktop_entry.h"

namespace tavrel {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The general escapes of a string value: \s \n \t \r \\ ; others are kept as written.
std::string unescaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        out.push_back('\\');
        out.push_back(next);
    }
  }
  return out;
}

bool isTrue(std::string_view value) { return value == "true"; }

}  // namespace

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
  DesktopEntry entry;
  bool inGroup = false;
  bool sawGroup = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "Type") entry.type = unescaped(value);
    else if (key == "Name") entry.name = unescaped(value);
    else if (key == "Exec") entry.exec = unescaped(value);
    else if (key == "NoDisplay") entry.noDisplay = isTrue(value);
    else if (key == "Hidden") entry.hidden = isTrue(value);
    else if (key == "Icon") entry.icon = unescaped(value);
    else if (key == "StartupWMClass") entry.startupWMClass = unescaped(value);
  }
  if (!sawGroup) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::string>> splitDesktopExec(std::string_view exec) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  // A field code alone in an argument takes the argument with it.
  bool onlyFieldCodes = false;
  auto finish = [&] {
    if (inArgument && !(onlyFieldCodes && current.empty())) arguments.push_back(current);
    current.clear();
    inArgument = false;
    onlyFieldCodes = false;
  };
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        current.push_back(exec[++i]);
      } else {
        current.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      finish();
      continue;
    }
    if (!inArgument) {
      inArgument = true;
      onlyFieldCodes = true;
    }
    if (c == '"') {
      quoted = true;
      onlyFieldCodes = false;
      continue;
    }
    if (c == '%') {
      if (i + 1 == exec.size()) return std::nullopt;
      const char code = exec[++i];
      if (code == '%') {
        current.push_back('%');
        onlyFieldCodes = false;
      } else if (std::string_view("fFuUickdDnNvm").find(code) == std::string_view::npos) {
        return std::nullopt;
      }
      continue;
    }
    current.push_back(c);
    onlyFieldCodes = false;
  }
  if (quoted) return std::nullopt;
  finish();
  if (arguments.empty() || arguments.front().empty()) return std::nullopt;
  return arguments;
}

}  // namespace tavrel
