#include "tests/support/qr_reader.h"

#include <cstdio>

namespace tavrel::testing {

std::string readQRCode(const std::filesystem::path& png) {
  // The path goes to the shell in single quotes, with any quote of its own closed and escaped.
  std::string quoted = "'";
  for (const char c : png.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string command = "zbarimg --quiet --raw -Sbinary " + quoted + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace tavrel::testing
