#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// One application installed on this machine, as its desktop entry describes it.
struct InstalledApplication {
  // Stable over runs: the entry's file name without ".desktop" (subfolders joined by "-").
  std::string identifier;
  std::string name;
  // The program and its arguments, field codes left out; empty when it names none.
  std::vector<std::string> command;
  // The entry's icon: a theme icon name or an absolute path; empty when it names none.
  std::string icon;
  // The window class its windows carry when it differs from the identifier; may be empty.
  std::string windowClass;
  bool operator==(const InstalledApplication&) const = default;
};

// The applications people can start here. Safe from any thread; reads may touch files.
class ApplicationCatalog {
 public:
  virtual ~ApplicationCatalog() = default;
  // The applications shown to people (hidden and no-display entries left out), by identifier.
  virtual std::vector<InstalledApplication> installedApplications() = 0;
  // Starts the application from its own command, as a program with arguments (never through
  // a shell); false when it is not known or could not be started.
  virtual bool launch(const std::string& identifier) = 0;
  // The application an identifier names as the desktop matches it to windows: its entry's
  // identifier, else the window class the entry declares, else the identifier in another case.
  // Entries kept off menus count; hidden ones do not.
  virtual std::optional<InstalledApplication> application(const std::string& identifier) = 0;
};

// The first of `apps` that `identifier` names, by the rules of ApplicationCatalog::application.
std::optional<InstalledApplication> matchApplication(const std::vector<InstalledApplication>& apps,
                                                     const std::string& identifier);

}  // namespace tavrel
