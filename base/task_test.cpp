#include "base/task.h"

#include "tests/support/source_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <cctype>

#include "base/first_answer.h"
#include "base/manual_scheduler.h"
#include "base/serial_queue.h"
#include "base/thread_pool.h"

namespace tavrel {
namespace {

// Counts its own destruction, to see that a coroutine frame was torn down.
struct FrameWitness {
  std::shared_ptr<int> destroyed;
  explicit FrameWitness(std::shared_ptr<int> counter) : destroyed(std::move(counter)) {}
  FrameWitness(const FrameWitness&) = delete;
  ~FrameWitness() { ++*destroyed; }
};

Task<std::vector<double>> sleepThrice(ManualScheduler& scheduler, Executor& executor) {
  std::vector<double> woke;
  const double start = scheduler.now();
  for (double seconds : {1.0, 0.5, 2.0}) {
    const bool elapsed = co_await sleep(seconds);
    if (!elapsed || !executor.isCurrent()) co_return {};
    woke.push_back(scheduler.now() - start);
  }
  co_return woke;
}

TEST(Task, SleepsOnTheExecutorsVirtualClockAndDeliversItsResult) {
  ManualScheduler scheduler;
  auto queue = scheduler.makeQueue("quolm.tavrel.capture");
  std::vector<double> result;
  bool resultOnQueue = false;
  TaskHandle handle = sleepThrice(scheduler, *queue).start(*queue, [&](std::vector<double> woke) {
    result = std::move(woke);
    resultOnQueue = queue->isCurrent();
  });
  EXPECT_TRUE(handle.isRunning());
  scheduler.advance(3.4);
  EXPECT_TRUE(result.empty());
  scheduler.advance(0.1);
  EXPECT_EQ(result, (std::vector<double>{1.0, 1.5, 3.5}));
  EXPECT_TRUE(resultOnQueue);
  EXPECT_FALSE(handle.isRunning());
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

Task<std::string> waitForCancel(std::vector<std::string>& log) {
  const bool elapsed = co_await sleep(30.0);
  log.push_back(elapsed ? "elapsed" : "cancelled");
  log.push_back(co_await currentCancelled() ? "sees cancelled" : "not cancelled");
  // Once cancelled, further sleeps end at once too.
  log.push_back(co_await sleep(5.0) ? "slept" : "no sleep");
  co_return "done";
}

TEST(Task, CancellingAPendingSleepResumesAtOnceAndTheTaskSeesIt) {
  ManualScheduler scheduler;
  const double start = scheduler.now();
  std::vector<std::string> log;
  std::string result;
  TaskHandle handle =
      waitForCancel(log).start(scheduler, [&](std::string value) { result = std::move(value); });
  scheduler.advance(1.0);
  EXPECT_TRUE(log.empty());

  std::thread([&] { handle.cancel(); }).join();  // from another thread
  handle.cancel();                               // idempotent
  EXPECT_TRUE(handle.isCancelled());
  scheduler.runUntilIdle();

  EXPECT_EQ(log, (std::vector<std::string>{"cancelled", "sees cancelled", "no sleep"}));
  EXPECT_EQ(result, "done");
  EXPECT_EQ(scheduler.now() - start, 1.0);
  EXPECT_EQ(scheduler.pendingCount(), 0u);  // the 30 s timer went with the sleep
}

Task<int> child(int value, std::vector<std::string>& log) {
  log.push_back("child " + std::to_string(value));
  const bool elapsed = co_await sleep(1.0);
  if (!elapsed) co_return -1;
  co_return value * 2;
}

Task<int> parent(std::vector<std::string>& log) {
  const int a = co_await child(1, log);
  const int b = co_await child(a, log);
  log.push_back("parent " + std::to_string(a + b));
  const int c = co_await child(100, log);  // cancelled while this one sleeps
  co_return c;
}

TEST(Task, AwaitsOtherTasksInlineAndSharesItsCancellationWithThem) {
  ManualScheduler scheduler;
  std::vector<std::string> log;
  int result = 0;
  TaskHandle handle = parent(log).start(scheduler, [&](int value) { result = value; });
  scheduler.advance(2.5);
  EXPECT_EQ(log, (std::vector<std::string>{"child 1", "child 2", "parent 6", "child 100"}));
  handle.cancel();
  scheduler.runUntilIdle();
  EXPECT_EQ(result, -1);
}

TEST(Task, ParentTokenCancelsTheTaskAndNothingRunsInlineInStart) {
  ManualScheduler scheduler;
  CancellationSource everything;
  std::vector<std::string> log;
  std::string result;
  TaskHandle handle = waitForCancel(log).start(
      scheduler, [&](std::string value) { result = std::move(value); }, everything.token());
  EXPECT_TRUE(log.empty());  // the first step is posted
  scheduler.runUntilIdle();
  everything.cancel();
  EXPECT_TRUE(handle.isCancelled());
  scheduler.runUntilIdle();
  EXPECT_EQ(log.front(), "cancelled");
  EXPECT_EQ(result, "done");
}

// The owner idiom: a task keeps only a weak_ptr to its owner and checks it after each await.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  int polls = 0;
  std::shared_ptr<int> frameDestroyed = std::make_shared<int>(0);

  void start(Executor& executor) { spawn(executor, pollLoop(weak_from_this(), frameDestroyed)); }

 private:
  static Task<void> pollLoop(std::weak_ptr<Poller> weak, std::shared_ptr<int> destroyed) {
    FrameWitness witness(std::move(destroyed));
    for (;;) {
      const bool elapsed = co_await sleep(1.0);
      if (!elapsed) co_return;
      auto self = weak.lock();
      if (!self) co_return;  // the owner is gone: end silently
      ++self->polls;
    }
  }
};

TEST(Task, ATaskWhoseOwnerIsGoneEndsSilently) {
  ManualScheduler scheduler;
  auto poller = std::make_shared<Poller>();
  poller->start(scheduler);
  scheduler.advance(3.0);
  EXPECT_EQ(poller->polls, 3);

  const auto frameDestroyed = poller->frameDestroyed;
  poller.reset();
  EXPECT_EQ(*frameDestroyed, 0);
  scheduler.advance(1.0);
  EXPECT_EQ(*frameDestroyed, 1);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// `alive` lives in the frame (parameters are copied into it), so it expires with the frame.
Task<void> sleepForever(std::shared_ptr<int> alive, bool awaitAnswer) {
  if (awaitAnswer) {
    FirstAnswer<int> answer(0);
    // The only producer waits on the executor, which will be destroyed first.
    Executor& executor = co_await currentExecutor();
    executor.postAfter(1000.0, [producer = answer.producer()] { producer.settle(1); });
    co_await answer;
  } else {
    co_await sleep(1000.0);
  }
  ++*alive;
}

TEST(Task, SuspendedTasksAreFreedWhenTheirExecutorIsDestroyed) {
  struct Case {
    const char* name;
    bool awaitAnswer;
    bool started;
    bool cancelled;  // cancelled, with its resumption still queued
  };
  const std::vector<Case> cases = {
      {"sleeping", false, true, false},
      {"sleeping, cancelled", false, true, true},
      {"awaiting an answer", true, true, false},
      {"never started", false, false, false},
  };
  for (const auto& c : cases) {
    auto alive = std::make_shared<int>(0);
    const std::weak_ptr<int> frame = alive;
    TaskHandle handle;
    {
      ManualScheduler scheduler;
      auto queue = scheduler.makeQueue("quolm.tavrel.session");
      handle = spawn(*queue, sleepForever(std::move(alive), c.awaitAnswer));
      if (c.started) scheduler.advance(1.0);
      if (c.cancelled) handle.cancel();
      EXPECT_FALSE(frame.expired()) << c.name;
      EXPECT_TRUE(handle.isRunning()) << c.name;
      queue.reset();
    }
    EXPECT_TRUE(frame.expired()) << c.name;
    EXPECT_FALSE(handle.isRunning()) << c.name;
  }
}

TEST(Task, SleepingTaskOnAPoolQueueIsFreedWithTheQueue) {
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> frame = alive;
  ThreadPool pool(2);
  auto queue = std::make_unique<SerialQueue>(pool, "quolm.tavrel.pairing");
  std::promise<void> asleep;
  queue->post([&] { asleep.set_value(); });
  spawn(*queue, sleepForever(std::move(alive), false));
  asleep.get_future().wait();
  queue->sync([] {});  // the task has run up to its sleep
  EXPECT_FALSE(frame.expired());
  queue.reset();
  EXPECT_TRUE(frame.expired());
}

TEST(Task, SpawnKeepsACapturingLambdaAliveForTheWholeTask) {
  ManualScheduler scheduler;
  std::vector<std::string> log;
  auto name = std::make_shared<std::string>("quolm.tavrel.files");
  spawn(scheduler, [name, &log]() -> Task<void> {
    co_await sleep(1.0);
    log.push_back(*name);  // the capture outlived the lambda object passed to spawn
  });
  name.reset();
  scheduler.advance(1.0);
  EXPECT_EQ(log, (std::vector<std::string>{"quolm.tavrel.files"}));
}

Task<bool> awaitAnswerOn(FirstAnswer<std::string> answer, Executor& executor, std::string& got) {
  got = co_await answer;
  co_return executor.isCurrent();
}

TEST(Task, ResumesOnItsOwnExecutorWhenTheAnswerComesFromAnotherThread) {
  ThreadPool pool(2);
  SerialQueue queue(pool, "quolm.tavrel.network");
  FirstAnswer<std::string> answer("none");
  std::string got;
  std::promise<bool> onQueue;
  awaitAnswerOn(answer, queue, got).start(queue, [&](bool current) { onQueue.set_value(current); });
  std::thread([producer = answer.producer()] { producer.settle("hello"); }).join();
  EXPECT_TRUE(onQueue.get_future().get());
  EXPECT_EQ(queue.sync([&] { return got; }), "hello");
}

TEST(Task, TokenAndExecutorOfTheRunningTaskAreAvailable) {
  ManualScheduler scheduler;
  auto queue = scheduler.makeQueue("quolm.tavrel.audio");
  CancellationToken token;
  const Executor* seen = nullptr;
  TaskHandle handle = spawn(*queue, [&]() -> Task<void> {
    token = co_await currentToken();
    Executor& executor = co_await currentExecutor();
    seen = &executor;
  });
  scheduler.runUntilIdle();
  EXPECT_EQ(seen, queue.get());
  EXPECT_FALSE(token.isCancelled());
  handle.cancel();
  EXPECT_TRUE(token.isCancelled());
}

// `source` with comments and literals blanked out, newlines kept so line numbers stay right.
std::string codeOnly(const std::string& source) {
  std::string code = source;
  enum class In { code, lineComment, blockComment, string, character } in = In::code;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    const char next = i + 1 < code.size() ? code[i + 1] : '\0';
    switch (in) {
      case In::code:
        if (c == '/' && next == '/') in = In::lineComment;
        else if (c == '/' && next == '*') in = In::blockComment;
        else if (c == '"') in = In::string;
        else if (c == '\'') in = In::character;
        else continue;
        code[i] = ' ';
        break;
      case In::lineComment:
        if (c == '\n') in = In::code;
        else code[i] = ' ';
        break;
      case In::blockComment:
        if (c == '*' && next == '/') {
          code[i] = code[i + 1] = ' ';
          ++i;
          in = In::code;
        } else if (c != '\n') {
          code[i] = ' ';
        }
        break;
      case In::string:
      case In::character:
        if (c == '\\') {
          code[i] = ' ';
          if (next != '\n') code[++i] = ' ';
        } else {
          if (c == (in == In::string ? '"' : '\'')) in = In::code;
          if (c != '\n') code[i] = ' ';
        }
        break;
    }
  }
  return code;
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The position just past `word` at `at` in `code` when it stands there as a whole word.
std::optional<std::size_t> wordAt(const std::string& code, std::size_t at, std::string_view word) {
  if (code.compare(at, word.size(), word) != 0) return std::nullopt;
  if (at > 0 && isWordChar(code[at - 1])) return std::nullopt;
  const std::size_t end = at + word.size();
  if (end < code.size() && isWordChar(code[end])) return std::nullopt;
  return end;
}

int lineOf(const std::string& code, std::size_t at) {
  return 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n'));
}

// g++ 12 miscompiles a coroutine with `co_await` in an if or switch condition (the body never
// runs). The lines of `source` where that happens; comments and literals are ignored.
std::vector<int> awaitsInConditions(const std::string& source) {
  const std::string code = codeOnly(source);
  const auto wordAt = [&](std::size_t at, std::string_view word) { return ::tavrel::wordAt(code, at, word); };
  const auto skipSpace = [&](std::size_t at) {
    while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
    return at;
  };
  std::vector<int> lines;
  for (std::size_t at = 0; at < code.size(); ++at) {
    auto end = wordAt(at, "if");
    if (!end) end = wordAt(at, "switch");
    if (!end) continue;
    std::size_t open = skipSpace(*end);
    if (auto afterConstexpr = wordAt(open, "constexpr")) open = skipSpace(*afterConstexpr);
    if (open >= code.size() || code[open] != '(') continue;
    std::size_t close = open + 1;
    for (int depth = 1; close < code.size() && depth > 0; ++close) {
      depth += code[close] == '(' ? 1 : code[close] == ')' ? -1 : 0;
    }
    for (std::size_t i = open; i < close; ++i) {
      if (wordAt(i, "co_await")) {
        lines.push_back(lineOf(code, at));
        break;
      }
    }
  }
  return lines;
}

// g++ 12 destroys a temporary made inside a co_await operand twice when it is converted into
// the awaited call's parameter (a message struct into a TavrelMessage, say): a double free.
// The lines of `source` whose awaited expression builds a braced temporary or a lambda.
std::vector<int> bracedTemporariesInAwaits(const std::string& source) {
  const std::string code = codeOnly(source);
  std::vector<int> lines;
  for (std::size_t at = 0; at < code.size(); ++at) {
    const auto end = wordAt(code, at, "co_await");
    if (!end) continue;
    std::size_t before = at;
    while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1]))) --before;
    if (before >= 8 && wordAt(code, before - 8, "operator")) continue;  // the operator's declaration
    // The operand runs to the end of the statement or argument, or out of the parentheses it
    // stands in.
    int depth = 0;
    for (std::size_t i = *end; i < code.size(); ++i) {
      const char c = code[i];
      if (c == '(' || c == '[') ++depth;
      if ((c == ')' || c == ']') && --depth < 0) break;
      if ((c == ';' || c == ',') && depth == 0) break;
      if (c == '{') {
        lines.push_back(lineOf(code, at));
        break;
      }
    }
  }
  return lines;
}

TEST(Task, SourceScanFindsAwaitsInIfAndSwitchConditionsOnly) {
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"if (!co_await sleep(1.0)) co_return;", {1}},
      {"x;\nif (co_await a) {}\nelse if (co_await b) {}", {2, 3}},
      {"switch (int(co_await a)) {}", {1}},
      {"if constexpr (true) {}\nif (ok(\n  co_await a)) {}", {2}},
      {"const bool ok = co_await sleep(1.0);\nif (!ok) co_return;", {}},
      {"while (co_await a) {}  // if (co_await b)", {}},
      {"/* if (co_await a) */ log(\"if (co_await b)\");", {}},
      {"if (a == '(') { co_await b; }", {}},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(awaitsInConditions(source), expected) << source;
}

TEST(Task, SourceScanFindsBracedTemporariesInAwaitedExpressions) {
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"bool ok = co_await send(id, msg::FileChunk{id, 0, bytes});", {1}},
      {"x;\nco_await run([&] { step(); });", {2}},
      {"co_await sleep(1.0);\nif (a) { b(); }", {}},
      {"auto task = send(id, message);\nconst bool ok = co_await std::move(task);", {}},
      {"f(co_await a, T{1});", {}},
      {"Awaiter operator co_await() const { return Awaiter(state_); }", {}},
      {"co_await a; // co_await f(T{})", {}},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(bracedTemporariesInAwaits(source), expected) << source;
}

TEST(Task, NoSourceFileAwaitsInsideAnIfOrSwitchCondition) {
  namespace fs = std::filesystem;
  const fs::path root = testing::sourceRoot();
  ASSERT_TRUE(fs::exists(root / "base" / "task.h")) << root;
  int scanned = 0;
  for (const char* folder : {"base", "platform", "core", "host", "tools", "tests", "bench"}) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const auto extension = entry.path().extension();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
      std::ifstream file(entry.path());
      std::stringstream text;
      text << file.rdbuf();
      ++scanned;
      for (int line : awaitsInConditions(text.str())) {
        ADD_FAILURE() << entry.path().string() << ":" << line
                      << ": co_await in an if/switch condition; await into a local first";
      }
      for (int line : bracedTemporariesInAwaits(text.str())) {
        ADD_FAILURE() << entry.path().string() << ":" << line
                      << ": temporary built inside a co_await operand; make it a named local first";
      }
    }
  }
  EXPECT_GT(scanned, 0);
}

}  // namespace
}  // namespace tavrel
