#pragma once

#include <string_view>

namespace tavrel {

// What the build says of the program: settings of the build (CMake cache entries), not of the
// code. The source that defines these is generated when the build is configured.
struct TavrelBuildInfo {
  // TAVREL_VERSION, "0.1.0"; empty when the build set none.
  static std::string_view version();
  // TAVREL_BUILD_NUMBER, else the checkout's commit count; empty when neither was known.
  static std::string_view buildNumber();
  // TAVREL_SUPPORT_ADDRESS: the mailbox support mails go to.
  static std::string_view supportAddress();

  TavrelBuildInfo() = delete;
};

}  // namespace tavrel
