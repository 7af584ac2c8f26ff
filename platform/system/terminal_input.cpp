#include "platform/system/terminal_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel {
namespace {

constexpr std::size_t kLongestLine = 4096;

}  // namespace

TerminalInput::Source TerminalInput::standardInput() {
  if (::isatty(STDIN_FILENO)) return Source::terminal;
  struct stat status {};
  if (::fstat(STDIN_FILENO, &status) == 0 && S_ISFIFO(status.st_mode)) return Source::pipe;
  return Source::other;
}

std::unique_ptr<TerminalInput> TerminalInput::start(std::function<void(std::string)> onLine) {
  if (standardInput() == Source::other) return nullptr;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::unique_ptr<TerminalInput> input(new TerminalInput(STDIN_FILENO, wake[0], wake[1]));
  input->thread_ = std::thread([raw = input.get(), onLine = std::move(onLine)]() mutable { raw->read(std::move(onLine)); });
  return input;
}

TerminalInput::TerminalInput(int inputFd, int wakeRead, int wakeWrite)
    : inputFd_(inputFd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

TerminalInput::~TerminalInput() {
  stop();
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void TerminalInput::stop() {
  if (!thread_.joinable()) return;
  const char byte = 0;
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void TerminalInput::read(std::function<void(std::string)> onLine) {
  std::string line;
  bool overlong = false;
  char buffer[512];
  for (;;) {
    pollfd watched[2] = {{inputFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;
    const ssize_t got = ::read(inputFd_, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c != '\n') {
        if (line.size() < kLongestLine) {
          line += c;
        } else {
          overlong = true;
        }
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!overlong) onLine(std::move(line));
      line.clear();
      overlong = false;
    }
  }
}

}  // namespace tavrel
