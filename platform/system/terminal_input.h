#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tavrel {

// The lines a person types on the program's terminal (or a test writes into the pipe it gave
// as standard input), read on a thread of their own. Reading never holds up the end of the
// program: stop() wakes the reader and waits for it, whether or not a line is on its way.
class TerminalInput {
 public:
  // What standard input is.
  enum class Source { terminal, pipe, other };
  static Source standardInput();

  // Starts reading standard input when it is a terminal or a pipe; none otherwise (a file or
  // /dev/null is no person typing). `onLine` gets each line without its line end, on the
  // reader's thread; a line longer than 4 KiB is dropped whole. The reader ends at the end of
  // its input.
  static std::unique_ptr<TerminalInput> start(std::function<void(std::string)> onLine);

  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // Wakes the reader and waits for its thread to end. Any thread but the reader's.
  void stop();

 private:
  TerminalInput(int inputFd, int wakeRead, int wakeWrite);
  void read(std::function<void(std::string)> onLine);

  int inputFd_;
  int wakeRead_;
  int wakeWrite_;
  std::thread thread_;
};

}  // namespace tavrel
