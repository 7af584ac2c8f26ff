#include "platform/system/terminal_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// Standard input replaced by a pipe the test writes, and put back afterwards.
class PipedStandardInput {
 public:
  PipedStandardInput() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    writeEnd_ = ends[1];
  }
  ~PipedStandardInput() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  void write(const std::string& text) { ASSERT_EQ(::write(writeEnd_, text.data(), text.size()), std::ssize(text)); }

 private:
  int saved_ = -1;
  int writeEnd_ = -1;
};

class Lines {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Lines come whole and without their ends, however the bytes are split; an overlong line is
// dropped whole; stop() ends the reader while it waits for more, with the pipe still open.
TEST(TerminalInput, ReadsWholeLinesFromAPipeAndStopsWhileWaiting) {
  PipedStandardInput input;
  ASSERT_EQ(TerminalInput::standardInput(), TerminalInput::Source::pipe);
  Lines lines;
  auto reader = TerminalInput::start([&](std::string line) { lines.add(std::move(line)); });
  ASSERT_NE(reader, nullptr);
  input.write("p\nsend /tmp/a");
  input.write(" b\r\n" + std::string(5000, 'x') + "\n\na\n");
  EXPECT_EQ(lines.waitFor(4), (std::vector<std::string>{"p", "send /tmp/a b", "", "a"}));
  reader->stop();
}

TEST(TerminalInput, ReadsNothingFromAFile) {
  const int saved = ::dup(STDIN_FILENO);
  const int file = ::open("/dev/null", O_RDONLY);
  ::dup2(file, STDIN_FILENO);
  ::close(file);
  EXPECT_EQ(TerminalInput::standardInput(), TerminalInput::Source::other);
  EXPECT_EQ(TerminalInput::start([](std::string) {}), nullptr);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace tavrel
