#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The keys of a desktop entry file's "[Desktop Entry]" group that the catalog uses.
struct DesktopEntry {
  std::string type;
  std::string name;
  std::string exec;
  bool noDisplay = false;
  bool hidden = false;
  std::string icon;            // a theme icon name or an absolute path
  std::string startupWMClass;  // the window class its windows carry
  bool operator==(const DesktopEntry&) const = default;
};

// None when the text has no "[Desktop Entry]" group. Localised keys ("Name[de]") are not read.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// An Exec value as a program and its arguments: split at unquoted spaces, double quotes and
// their escapes undone, field codes (%f, %U, %i, ...) left out and "%%" read as "%". None when
// the value is malformed (an unclosed quote, an unknown field code) or names no program.
std::optional<std::vector<std::string>> splitDesktopExec(std::string_view exec);

}  // namespace tavrel
