#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tavrel {

// A mistake on the client's command line, told in one line that names the argument, with
// the way to the whole usage; the usage itself is for --help.
struct UsageError {
  std::string what;

  // The option at argv[at] took a value that is missing or not one it understands.
  static UsageError badValue(int argc, char** argv, int at) {
    const std::string option = argv[at];
    if (at + 1 >= argc) return {option + " needs a value"};
    return {option + " does not take \"" + std::string(argv[at + 1]) + "\""};
  }

  // Prints the line and the pointer to --help on standard error; the exit status for it.
  int report(std::string_view help = "tavrel-client --help") const {
    std::fprintf(stderr, "tavrel-client: %s\nRun %.*s for the options.\n", what.c_str(), static_cast<int>(help.size()),
                 help.data());
    return 2;
  }
};

}  // namespace tavrel
