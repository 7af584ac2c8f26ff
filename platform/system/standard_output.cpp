#include "platform/system/standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tavrel {

std::expected<std::FILE*, std::string> StandardOutput::divertForData() {
  std::fflush(stdout);
  const int data = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (data < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const std::string error = std::strerror(errno);
    ::close(data);
    return std::unexpected(error);
  }
  std::FILE* stream = ::fdopen(data, "wb");
  if (!stream) {
    const std::string error = std::strerror(errno);
    ::close(data);
    return std::unexpected(error);
  }
  return stream;
}

void StandardOutput::ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tavrel
