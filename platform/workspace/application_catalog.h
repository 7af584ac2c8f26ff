#pragma once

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
};

}  // namespace tavrel
